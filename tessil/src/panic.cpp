/*
 * Reports a panic through a replaceable hook and then throws it as a PanicException. The hook runs
 * on the panicking thread before the stack unwinds, so it reports even a panic that is caught
 * later. An exception of another type is reported only once it reaches panic_from_exception.
 */
#include "tessil/panic.h"

#include <mutex>
#include <pthread.h>

#include <fmt/format.h>

#include "tessil/log.h"
#include "tessil/result.h"

namespace tessil {

namespace {

void standard_panic_hook(const PanicInfo& info) {
    char name[64] = "<unnamed>";
    pthread_getname_np(pthread_self(), name, sizeof name);
    log_error_line(fmt::format("thread '{}' panicked at {}:{}:{}:\n{}", name,
                               info.location.file_name(), info.location.line(),
                               info.location.column(), info.message.value_or("Box<dyn Any>")));
}

std::mutex& hook_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A function-local static is built on first use, so a panic during another file's static
// initialisation still finds a hook.
PanicHook& hook_slot() {
    static PanicHook hook = standard_panic_hook;
    return hook;
}

thread_local int t_hook_depth = 0;

void run_hook(const PanicInfo& info) {
    // A panic raised by a hook's own work is not reported again.
    if (t_hook_depth > 0)
        std::abort();
    // The hook is copied out and called without the lock, so it may itself call set_panic_hook or
    // take_panic_hook without deadlock.
    PanicHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    ++t_hook_depth;
    if (hook)
        hook(info);
    --t_hook_depth;
}

} // namespace

// Taking also puts the standard hook back. An empty slot yields the standard hook, so the caller
// can always call the result.
PanicHook take_panic_hook() {
    std::lock_guard lock(hook_mutex());
    PanicHook hook = std::move(hook_slot());
    hook_slot() = standard_panic_hook;
    return hook ? hook : PanicHook(standard_panic_hook);
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

[[noreturn]] static void raise(PanicInfo info) {
    run_hook(info);
    throw PanicException(std::move(info));
}

void panic(std::string message, std::source_location location) {
    raise(PanicInfo{std::move(message), location});
}

void panic_without_message(std::source_location location) {
    raise(PanicInfo{std::nullopt, location});
}

void detail::error_or_misuse(std::string_view access, std::string_view held,
                             std::source_location location) {
    panic(fmt::format("ErrorOr::{} called while it holds {}", access, held), location);
}

PanicInfo panic_from_exception(std::exception_ptr exception, std::source_location location) {
    try {
        std::rethrow_exception(exception);
    } catch (const PanicException& panic) {
        // Its hook already ran in raise, so running it here would report the same panic twice.
        return panic.info();
    } catch (const std::exception& other) {
        PanicInfo info{std::string(other.what()), location};
        run_hook(info);
        return info;
    } catch (...) {
        PanicInfo info{std::nullopt, location};
        run_hook(info);
        return info;
    }
}

} // namespace tessil
