// The tests' own X server: it keeps taking clients as they come and go.
#include <gtest/gtest.h>

#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "app_process.h"

using namespace pairwick::testing;

namespace {

std::string root_property(Display* display, Atom name) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(display, DefaultRootWindow(display), name, 0, 64, False, XA_STRING,
                           &type, &format, &count, &after, &data) == Success &&
        data) {
        value.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return value;
}

} // namespace

// A server that resets once its last client leaves drops a client that connects during the
// reset: an application started right after a window search or another application then could
// not open the display. What one client leaves on the root outlives it only without the reset.
TEST(XServer, keeps_its_state_when_its_last_client_leaves) {
    XServer server;
    for (const std::string value : {"first", "second", "third"}) {
        SCOPED_TRACE(value);
        Display* writer = XOpenDisplay(server.display().c_str());
        ASSERT_NE(writer, nullptr) << server.state();
        Atom name = XInternAtom(writer, "PAIRWICK_PROBE", False);
        XChangeProperty(writer, DefaultRootWindow(writer), name, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size()));
        XSync(writer, False);
        XCloseDisplay(writer);

        Display* reader = XOpenDisplay(server.display().c_str());
        ASSERT_NE(reader, nullptr) << server.state();
        EXPECT_EQ(root_property(reader, XInternAtom(reader, "PAIRWICK_PROBE", False)), value);
        XCloseDisplay(reader);
    }
}
