#pragma once

#include <string>

#include <sys/types.h>

namespace pairwick::testing {

// One private session bus (dbus-daemon) for the whole test process, started on first use; its
// address is put in DBUS_SESSION_BUS_ADDRESS, since GLib keeps its session connection once made.
class PrivateBus {
  public:
    static PrivateBus& get();
    // Empty when the daemon did not start.
    const std::string& address() const { return m_address; }

  private:
    PrivateBus();
    ~PrivateBus();
    pid_t m_pid{0};
    std::string m_address;
};

} // namespace pairwick::testing
