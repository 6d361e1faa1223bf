#pragma once

// JSON <-> GLib values: arguments for the page's functions go as GVariant, the page's answers
// come back as JSC values.

#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "tessil/json.h"
#include "tessil/result.h"

namespace pairwick {

// A floating reference, as GLib's own constructors give. Objects become a{sv}, arrays av; null
// and text or names that are not UTF-8 cannot be passed.
tessil::ErrorOr<GVariant*> to_variant(const tessil::Json& value);

// Undefined, and values without a JSON form, read as null.
tessil::Json json_of(JSCValue* value);

// The property `name` of `object` when it is a string.
std::optional<std::string> string_property(JSCValue* object, const char* name);

// `text` with every invalid UTF-8 sequence replaced.
std::string valid_utf8(std::string_view text);

} // namespace pairwick
