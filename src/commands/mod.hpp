#pragma once
// The command dispatcher. The table holds the page's 222 commands in
// registration order, each synchronous (run on the calling thread, answered
// before dispatch returns) or asynchronous (a detached task on the shell's
// runtime, answered when its future finishes). Names match by their exact
// bytes; the dispatcher never looks at the calling window.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "commands/command.hpp"
#include "platform/async_runtime/safe_runtime.hpp"

namespace pn::desktop {

enum class CommandKind : std::uint8_t { Sync, Async };

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  // The subsystem that owns the body: 6 for the synchronous ones, else
  // 11, 16, 20, 23 or 27.
  std::uint8_t owner;
};

struct CommandEntry {
  CommandSpec spec;
  SyncHandler sync = nullptr;
  AsyncHandler async = nullptr;
  // The arm moves only the resolver into the task and drops the arguments.
  bool resolver_only = false;
};

inline constexpr std::size_t kCommandCount = 222;

// The table in registration order, joined with the families' handlers once.
std::span<const CommandEntry> command_table();
// Exact, case-sensitive match; nullptr for a name not in the table.
const CommandEntry* find_command(std::string_view name);

// The fixed answer of debug_snapshot before the core is open.
inline constexpr std::string_view kSnapshotNotInitialised = R"({"name":"core_session","initialized":false})";

class Dispatcher {
 public:
  // `runtime` runs the asynchronous commands; the shell's own by default.
  Dispatcher(std::shared_ptr<AppHandle> app, std::shared_ptr<ManagedState> states, SafeRuntime* runtime = nullptr);

  // commands::dispatch: true when the name is in the table, the invocation
  // then being the command's, which answers it; false leaves it untouched
  // and unanswered. Never blocks on an asynchronous command.
  bool dispatch(Invocation&& inv);

  // The shell's entry: dispatches, and answers an unknown name with
  // "Command {} not found" (the name as sent).
  void invoke(Invocation inv);

  const std::shared_ptr<AppHandle>& app() const { return app_; }
  const std::shared_ptr<ManagedState>& states() const { return states_; }

 private:
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<ManagedState> states_;
  SafeRuntime& runtime_;
};

// The reply as JSON text for the shell to hand to the page; a reply that
// cannot be written (text that is not UTF-8) becomes a rejection with the
// encoder's message.
std::string reply_text(const Reply& reply);

}  // namespace pn::desktop
