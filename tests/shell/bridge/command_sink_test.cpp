/*
 * Runs commands through a DispatchSink over a real Dispatcher and compares the JSON replies.
 * Program builds the sink with a CoreState and turns its callback into a plain return value, while
 * QuietApp and Launches stand in for the window side and do nothing. A share code from a later
 * launch goes through handle_second_instance and comes out of the take_deep_link command. The last
 * test checks reply_outcome, which reduces a reply to a short word.
 */
#include "shell/bridge/command_sink.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "commands/mod.hpp"
#include "commands/share.hpp"
#include "shell/bridge/bridge_message.hpp"
#include "shell/single_instance/second_instance.hpp"
#include "state/core_state.hpp"

namespace pn::desktop::bridge {
namespace {

// Broadcasts succeed and go nowhere, there is no tray entry, and a file choice looks as if the
// user had cancelled it.
class QuietApp final : public AppHandle {
 public:
  std::expected<void, std::string> broadcast(std::string_view, std::string_view) override { return {}; }
  void show_main_window() override {}
  std::shared_ptr<TrayPainter> tray_entry(std::string_view) override { return nullptr; }
  std::optional<PickedFile> pick_file_blocking(const FileFilter&) override { return std::nullopt; }
};

// Ignores what it is told, so the share code can reach the command only by the pending link and
// not through this host.
class Launches final : public SecondInstanceHost {
 public:
  void emit(std::string_view, std::string) override {}
  void admit_paste(const std::string&) override {}
  std::vector<Failure> raise_main_window() override { return {}; }
};

// The sink over a dispatcher with the desktop's CoreState, as the program builds it.
struct Program {
  Program() {
    auto states = std::make_shared<ManagedState>();
    // The state is registered but the core in it is never set up, which is what the share_list
    // case below relies on.
    states->manage(std::make_shared<CoreState>());
    sink = std::make_unique<DispatchSink>(std::make_shared<Dispatcher>(std::make_shared<QuietApp>(), states));
  }
  std::string call(std::string cmd, std::string_view args_json = "{}") {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> reply;
    auto args = record::parse(args_json);
    EXPECT_TRUE(args.has_value());
    sink->invoke(std::move(cmd), "main", *args, [&](std::string r) {
      std::lock_guard lock(m);
      reply = std::move(r);
      // Notifying under the lock keeps the waiting thread from returning, and so from destroying
      // cv, before notify_all is done.
      cv.notify_all();
    });
    std::unique_lock lock(m);
    // The predicate also covers a reply that arrives before the wait begins, for instance when the
    // callback runs inside invoke.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return reply.has_value(); }));
    return reply.value_or("");
  }
  std::unique_ptr<DispatchSink> sink;
};

TEST(DispatchSink, ALaterLaunchsShareCodeReachesTakeDeepLinkOnce) {
  (void)commands::share::take_pending_deep_link();
  Program program;
  Launches launches;
  handle_second_instance(launches, std::vector<std::string>{"pellun", "pellun://s/Old1"}, "/");
  handle_second_instance(launches, std::vector<std::string>{"pellun", "pellun://s/AbC123?ref=x"}, "/");
  // The second launch replaces the first one's Old1, and the query after the code is cut off.
  // Taking the code clears it, hence the null next.
  EXPECT_EQ(program.call("take_deep_link"), R"({"ok":true,"value":"AbC123"})");
  EXPECT_EQ(program.call("take_deep_link"), R"({"ok":true,"value":null})");
}

TEST(DispatchSink, FailuresComeBackAsTheDispatchersReplies) {
  Program program;
  struct Case {
    std::string cmd;
    std::string args;
    std::string reply;
  };
  // An unknown command gives a plain text as error, while a failing command gives an object with a
  // code. The second text contains a parenthesis followed by a quote, which would end an ordinary
  // raw string, hence the delimiter j.
  const std::vector<Case> cases = {
      {"no_such_command", "{}", R"({"ok":false,"error":"Command no_such_command not found"})"},
      {"share_list", "{}",
       R"j({"ok":false,"error":{"code":"Internal","message":"core not initialised (call new_core first)","errorCode":null}})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(program.call(c.cmd, c.args), c.reply) << c.cmd;
}

TEST(ReplyOutcome, NamesTheOutcomeAndNeverTheValue) {
  // Only the boolean true counts as success, so "yes" is an error. An error code is kept, but
  // messages and values are left out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"ok":true,"value":"secret"})", "ok"},
      {R"({"ok":false,"error":{"code":"Internal","message":"secret"}})", "error Internal"},
      {R"({"ok":false,"error":"Command x not found"})", "error"},
      {R"({"ok":"yes"})", "error"},
      {"not json", "error"},
  };
  for (const auto& [reply, outcome] : cases) EXPECT_EQ(reply_outcome(reply), outcome) << reply;
}

}  // namespace
}  // namespace pn::desktop::bridge
