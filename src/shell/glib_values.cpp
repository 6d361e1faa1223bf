/*
 * Converts between the program's JSON and the value types of GLib and JavaScriptCore. to_variant
 * works recursively and reports what it cannot carry as an error, while json_of and
 * string_property turn unusable input into null or nothing.
 */
#include "shell/glib_values.h"

#include "shell/glib_ptr.h"

namespace pairwick {

// For example {"n": [-1, "a"]} becomes {'n': <[<int64 -1>, <'a'>]>}. One null or invalid text at
// any depth fails the whole conversion, since TRY passes the error up.
tessil::ErrorOr<GVariant*> to_variant(const tessil::Json& value) {
    switch (value.type()) {
    case tessil::Json::value_t::object: {
        // g_auto clears the half-filled builder when TRY or an error leaves early. The explicit
        // type lets an empty object end as a valid empty a{sv}.
        g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a{sv}"));
        for (auto& [key, member] : value.items()) {
            auto converted = TRY(to_variant(member));
            if (!g_utf8_validate(key.c_str(), -1, nullptr)) {
                // The builder has not taken this floating value yet, so it is sunk and released
                // here or it would leak.
                GlibPtr<GVariant, g_variant_unref> unused(g_variant_ref_sink(converted));
                return tessil::Error("argument name is not UTF-8");
            }
            g_variant_builder_add(&builder, "{sv}", key.c_str(), converted);
        }
        return g_variant_builder_end(&builder);
    }
    case tessil::Json::value_t::array: {
        g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("av"));
        for (auto& member : value) {
            auto converted = TRY(to_variant(member));
            g_variant_builder_add(&builder, "v", converted);
        }
        return g_variant_builder_end(&builder);
    }
    case tessil::Json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        // With the length given, a zero byte inside the text fails the check; g_variant_new_string
        // would otherwise stop there and drop the rest.
        if (!g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr))
            return tessil::Error("argument text is not UTF-8");
        return g_variant_new_string(text.c_str());
    }
    case tessil::Json::value_t::boolean:
        return g_variant_new_boolean(value.get<bool>());
    case tessil::Json::value_t::number_integer:
        return g_variant_new_int64(value.get<int64_t>());
    case tessil::Json::value_t::number_unsigned:
        return g_variant_new_uint64(value.get<uint64_t>());
    case tessil::Json::value_t::number_float:
        return g_variant_new_double(value.get<double>());
    default:
        return tessil::Error("null arguments cannot be passed to the page");
    }
}

tessil::Json json_of(JSCValue* value) {
    if (value == nullptr || jsc_value_is_undefined(value))
        return nullptr;
    GMallocPtr<> text(jsc_value_to_json(value, 0));
    if (!text)
        return nullptr;
    // The last argument turns parse exceptions off, so malformed text comes back as a discarded
    // value.
    auto parsed = tessil::Json::parse(text.get(), nullptr, false);
    return parsed.is_discarded() ? tessil::Json(nullptr) : parsed;
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
    // The type is checked first because jsc_value_to_string would convert other values too: a
    // number 12 must give nothing, not "12".
    if (!value || !jsc_value_is_string(value.get()))
        return std::nullopt;
    GMallocPtr<> text(jsc_value_to_string(value.get()));
    if (!text)
        return std::nullopt;
    return std::string(text.get());
}

std::string valid_utf8(std::string_view text) {
    GMallocPtr<> valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return std::string(valid.get());
}

} // namespace pairwick
