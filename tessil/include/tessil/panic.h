#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace tessil {

// What a hook learns of one panic. `message` is empty when the payload is not a text.
struct PanicInfo {
    std::optional<std::string> message;
    std::source_location location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The process-wide hook slot. The default hook prints the standard panic message on standard
// error. A hook that wraps another takes the current one and installs itself in its place.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// The exception that carries a panic while it unwinds the panicking thread; a task or blocking
// job that lets it escape ends with that panic.
class PanicException : public std::exception {
  public:
    explicit PanicException(PanicInfo info) : m_info(std::move(info)) {}
    const PanicInfo& info() const { return m_info; }
    const char* what() const noexcept override {
        return m_info.message ? m_info.message->c_str() : "panic";
    }

  private:
    PanicInfo m_info;
};

// Runs the installed hook on this thread, then unwinds it with PanicException.
[[noreturn]] void panic(std::string message,
                        std::source_location location = std::source_location::current());
// A panic whose payload is not a text.
[[noreturn]] void
panic_without_message(std::source_location location = std::source_location::current());

// Turns an exception caught at a task boundary into the panic it stands for: a PanicException
// keeps its payload (its hook already ran); any other exception runs the hook now, with its
// what() text as the payload.
PanicInfo panic_from_exception(std::exception_ptr exception,
                               std::source_location location = std::source_location::current());

} // namespace tessil

#define VERIFY(condition)                                                                          \
    do {                                                                                           \
        if (!(condition)) [[unlikely]]                                                             \
            ::tessil::panic("VERIFY failed: " #condition);                                         \
    } while (0)

#define VERIFY_NOT_REACHED() ::tessil::panic("VERIFY_NOT_REACHED")
