#pragma once

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tessil/json.h"
#include "tessil/result.h"

namespace pairwick {

// The value a call answers with, before it is written: a JSON value, or JSON text its own
// writer made already (the duplicate-group records), which reaches the page and the harness as
// it stands, never parsed and written again. Either becomes text once (`into_text`).
class ReplyValue {
  public:
    // Anything a JSON value is made of: `ReplyValue(nullptr)`, `ReplyValue(Json::array())`.
    template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, ReplyValue> &&
             std::constructible_from<tessil::Json, T&&>) ReplyValue(T&& value)
        : m_value(std::in_place_index<0>, std::forward<T>(value)) {}

    // `text` must be exactly one JSON value; it is taken as it is, unchecked.
    static ReplyValue written(std::string text) {
        ReplyValue value(nullptr);
        value.m_value.emplace<1>(std::move(text));
        return value;
    }

    // The JSON text: written text as it stands, a JSON value written compactly. A value that
    // cannot be written (a string that is not UTF-8) fails with the JSON writer's error text.
    tessil::ErrorOr<std::string> into_text() &&;

    bool operator==(const ReplyValue&) const = default;

  private:
    std::variant<tessil::Json, std::string> m_value;
};

} // namespace pairwick
