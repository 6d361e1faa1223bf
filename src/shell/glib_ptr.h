#pragma once

// Owning pointers for GLib, GObject and WebKit objects: each gives its object back with the
// library's own release function when it goes out of scope.

#include <memory>

#include <glib-object.h>

namespace pairwick {

template <auto Release> struct ReleaseWith {
    template <typename T> void operator()(T* object) const { Release(object); }
};

// GlibPtr<GUri, g_uri_unref>, GlibPtr<WebKitUserScript, webkit_user_script_unref>, ...
template <typename T, auto Release> using GlibPtr = std::unique_ptr<T, ReleaseWith<Release>>;

template <typename T> using GObjectPtr = GlibPtr<T, g_object_unref>;
// Memory from g_malloc: strings, decoded bytes.
template <typename T = char> using GMallocPtr = GlibPtr<T, g_free>;
using GErrorPtr = GlibPtr<GError, g_error_free>;
using GStrvPtr = GlibPtr<gchar*, g_strfreev>;

} // namespace pairwick
