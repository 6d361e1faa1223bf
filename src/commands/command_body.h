#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "commands/command_args.h"
#include "commands/command_host.h"
#include "ipc/ipc_call.h"
#include "ipc/reply_value.h"
#include "tessil/json.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

struct AppState;

// How a command is run: at once on the thread that delivers the call, or as its own task on
// the shared runtime.
enum class CommandMode { Sync, Task };

namespace detail {

// What a body's parameter of type `P` receives, read from the call in parameter order:
// `std::shared_ptr<AppState>` the registered state, an argument struct its keys,
// `CommandHost&` the host, `std::string_view` the command's name.
template <typename P> struct BodyParam {
    static_assert(CommandArgs<P>, "a command body takes the state, an argument struct, the "
                                  "host or the command's name");
    static tessil::ErrorOr<P> read(const CommandCall& call, CommandHost&) {
        return read_args<P>(call);
    }
};
template <> struct BodyParam<std::shared_ptr<AppState>> {
    static tessil::ErrorOr<std::shared_ptr<AppState>> read(const CommandCall& call,
                                                           CommandHost& host) {
        auto state = host.app_state();
        if (!state)
            return tessil::Error(state_not_managed_text(call.command));
        return state;
    }
};
template <> struct BodyParam<CommandHost&> {
    static tessil::ErrorOr<std::reference_wrapper<CommandHost>> read(const CommandCall&,
                                                                     CommandHost& host) {
        return std::ref(host);
    }
};
template <> struct BodyParam<std::string_view> {
    static tessil::ErrorOr<std::string_view> read(const CommandCall& call, CommandHost&) {
        return std::string_view(call.command);
    }
};

// Every parameter in order; the first failure is the call's answer.
template <typename... P> struct BodyParams {
    static tessil::ErrorOr<std::tuple<P...>> read(const CommandCall&, CommandHost&) {
        return std::tuple<P...>();
    }
};
template <typename First, typename... Rest> struct BodyParams<First, Rest...> {
    static tessil::ErrorOr<std::tuple<First, Rest...>> read(const CommandCall& call,
                                                            CommandHost& host) {
        auto first = TRY(BodyParam<First>::read(call, host));
        auto rest = TRY(BodyParams<Rest...>::read(call, host));
        return std::tuple_cat(std::tuple<First>(std::move(first)), std::move(rest));
    }
};

// Bodies of every signature share one slot; the runner made with a body casts it back to its
// own type, a round trip the language defines for function pointers.
using ErasedBody = void (*)();

// What a body may answer with: a JSON value, or a ReplyValue (JSON text written already).
template <typename R>
concept BodyValue = std::same_as<R, tessil::Json> || std::same_as<R, ReplyValue>;

template <BodyValue R, typename... P>
tessil::ErrorOr<ReplyValue> run_sync_body(ErasedBody erased, const CommandCall& call,
                                          CommandHost& host) {
    auto body = reinterpret_cast<tessil::ErrorOr<R> (*)(P...)>(erased);
    auto params = TRY(BodyParams<P...>::read(call, host));
    return ReplyValue(TRY(std::apply(body, std::move(params))));
}

template <BodyValue R, typename... P>
tessil::Task<tessil::ErrorOr<ReplyValue>> run_task_body(ErasedBody erased, const CommandCall& call,
                                                        CommandHost& host) {
    auto body = reinterpret_cast<tessil::Task<tessil::ErrorOr<R>> (*)(P...)>(erased);
    auto params = CO_TRY(BodyParams<P...>::read(call, host));
    auto task = std::apply(body, std::move(params));
    auto result = co_await std::move(task);
    if (result.is_error())
        co_return result.release_error();
    co_return ReplyValue(result.release_value());
}

} // namespace detail

// A command's body and how it runs, both from its type: a function that returns `ErrorOr<Json>`
// or `ErrorOr<ReplyValue>` is answered at once on the delivering thread, one that returns
// `Task<ErrorOr<Json>>` or `Task<ErrorOr<ReplyValue>>` runs as a task. Its parameters are read
// from the call in order (see detail::BodyParam), so the first failure answers the call before
// the body runs.
class CommandBody {
  public:
    template <detail::BodyValue R, typename... P>
    CommandBody(tessil::ErrorOr<R> (*body)(P...))
        : m_body(reinterpret_cast<detail::ErasedBody>(body)),
          m_sync(&detail::run_sync_body<R, P...>) {}

    template <detail::BodyValue R, typename... P>
    CommandBody(tessil::Task<tessil::ErrorOr<R>> (*body)(P...))
        : m_body(reinterpret_cast<detail::ErasedBody>(body)),
          m_task(&detail::run_task_body<R, P...>) {}

    CommandMode mode() const { return m_sync ? CommandMode::Sync : CommandMode::Task; }

    // A Sync body's answer. The call and the host outlive the call.
    tessil::ErrorOr<ReplyValue> run_sync(const CommandCall& call, CommandHost& host) const {
        VERIFY(m_sync);
        return m_sync(m_body, call, host);
    }
    // A Task body's task. The call and the host outlive the task.
    tessil::Task<tessil::ErrorOr<ReplyValue>> run_task(const CommandCall& call,
                                                       CommandHost& host) const {
        VERIFY(m_task);
        return m_task(m_body, call, host);
    }

  private:
    detail::ErasedBody m_body;
    tessil::ErrorOr<ReplyValue> (*m_sync)(detail::ErasedBody, const CommandCall&,
                                          CommandHost&) = nullptr;
    tessil::Task<tessil::ErrorOr<ReplyValue>> (*m_task)(detail::ErasedBody, const CommandCall&,
                                                        CommandHost&) = nullptr;
};

} // namespace pairwick
