/*
 * Moves ready-made text out untouched, or dumps the JSON value and turns the writer's exception
 * into an error.
 */
#include "ipc/reply_value.h"

namespace pairwick {

tessil::ErrorOr<std::string> ReplyValue::into_text() && {
    if (auto* text = std::get_if<1>(&m_value))
        return std::move(*text);
    try {
        return std::get<0>(m_value).dump();
    } catch (const tessil::Json::exception& error) {
        return tessil::Error(error.what());
    }
}

} // namespace pairwick
