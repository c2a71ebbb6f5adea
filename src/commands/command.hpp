#pragma once
// What every command handler sees, and the small pieces they share: the
// managed-state lookup, the argument reader, and the answer of a command
// whose subsystem is not built into this program yet.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "commands/error.hpp"
#include "commands/invocation.hpp"
#include "commands/offload_pool.hpp"
#include "events/app_handle.hpp"
#include "state/core_state.hpp"
#include "state/managed_state.hpp"

namespace pn::desktop {

namespace asio = boost::asio;

struct CommandCtx {
  std::string_view name;  // the table's own copy of the name
  std::string window_label;
  Payload payload = empty_args();
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<ManagedState> states;

  Args args() const { return Args(name, payload); }
};

using SyncHandler = Outcome (*)(CommandCtx&);
using AsyncHandler = asio::awaitable<Outcome> (*)(CommandCtx);

// One command as its family provides it.
struct CommandRow {
  std::string_view name;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
};

namespace commands {

// The one CoreState; the shell's missing-state text (naming the key and the
// command) when it was never registered.
std::expected<CoreState*, ShellError> core_state(std::string_view command, std::string_view key,
                                                 const ManagedState& states);
inline std::expected<CoreState*, ShellError> core_state(const CommandCtx& c) {
  return core_state(c.name, "state", *c.states);
}

// Internal "{command} is not built in this program yet", no errorCode.
DesktopError not_built(std::string_view command);

// A literal usable as a template argument: the key of an argument.
template <std::size_t N>
struct Key {
  char text[N]{};
  constexpr Key(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// An argument that must be present, of type T.
template <Key K, class T>
struct Req {
  static std::optional<ShellError> decode(const Args& a) {
    auto r = a.required<T>(K.view());
    if (!r) return std::move(r.error());
    return std::nullopt;
  }
};
// An argument that may be absent or null.
template <Key K, class T>
struct Opt {
  static std::optional<ShellError> decode(const Args& a) {
    auto r = a.optional<T>(K.view());
    if (!r) return std::move(r.error());
    return std::nullopt;
  }
};

// A command whose body belongs to a subsystem not built yet: it finds the
// state and reads its arguments in order like the real one, then answers
// that it is not built.
template <class... A>
Outcome not_built_sync(CommandCtx& c) {
  if (auto st = core_state(c); !st) return reject(std::move(st.error()));
  [[maybe_unused]] const Args args = c.args();
  std::optional<ShellError> bad;
  ((bad = bad ? std::move(bad) : A::decode(args)), ...);
  if (bad) return reject(std::move(*bad));
  return reject(not_built(c.name));
}

template <class... A>
asio::awaitable<Outcome> not_built_async(CommandCtx c) {
  co_return not_built_sync<A...>(c);
}

}  // namespace commands

// Runs a core verb on an offload thread; null, or the verb's error.
asio::awaitable<Outcome> run_offloaded_null(std::function<Status()> body, Offload where = Offload::Pooled);

// The blocking body of a command over the session. It holds the session
// weakly while it waits for a thread and strongly only while it runs, so a
// command still queued keeps no closed session alive; one closed by then
// is answered Cancelled. It takes the caller's handle, empty afterwards, so
// the command's task does not hold the session while it waits either.
using CoreHandle = std::shared_ptr<CoreSession>;
template <class F>
auto over_core(CoreHandle&& core, F f) {
  using R = std::invoke_result_t<F&, const CoreHandle&>;
  std::weak_ptr<CoreSession> weak = core;
  core.reset();
  return std::function<R()>([weak = std::move(weak), f = std::move(f)]() mutable -> R {
    const CoreHandle held = weak.lock();
    if (!held) return std::unexpected(PnError::cancelled());
    return f(held);
  });
}
}  // namespace pn::desktop

// Ends the handler with the failure of a std::expected, else binds its value.
#define PN_CMD_CAT2(a, b) a##b
#define PN_CMD_CAT(a, b) PN_CMD_CAT2(a, b)
#define PN_TRY(var, expr)                                                           \
  auto PN_CMD_CAT(var, _try) = (expr);                                              \
  if (!PN_CMD_CAT(var, _try)) return ::pn::desktop::reject(std::move(PN_CMD_CAT(var, _try).error())); \
  auto var = std::move(*PN_CMD_CAT(var, _try))
#define PN_CO_TRY(var, expr)                                                        \
  auto PN_CMD_CAT(var, _try) = (expr);                                              \
  if (!PN_CMD_CAT(var, _try)) co_return ::pn::desktop::reject(std::move(PN_CMD_CAT(var, _try).error())); \
  auto var = std::move(*PN_CMD_CAT(var, _try))
