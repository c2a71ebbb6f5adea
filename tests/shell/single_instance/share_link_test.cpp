/*
 * Checks how the command line of a later launch turns into actions in the running app. Free
 * functions pick a share code and a paste folder out of the arguments, and handle_second_instance
 * acts on them: a code is emitted as an event and left in the pending slot, a folder goes to the
 * host, and a launch without a usable paste raises the main window. The pending slot is shared by
 * the whole process, so tests that touch it also drain it.
 */
#include "commands/share.hpp"
#include "shell/single_instance/share_link.hpp"

#include <gtest/gtest.h>

#include "shell/single_instance/second_instance.hpp"
#include "support/log_capture.hpp"

namespace pn::desktop {
namespace {

TEST(ShareLink, CodeFromOneArgument) {
  const std::string k32(32, 'a');
  // The code ends at the first '?' or '#', trailing slashes are dropped, and what remains must be
  // 1 to 32 ASCII letters or digits. "AbC123//#x?y" is cut to "AbC123//" and then to "AbC123". The
  // prefix is case-sensitive, and a code of 33 characters is refused, not shortened.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"pellun://s/AbC123", "AbC123"},
      {"pellun://s/AbC123?ref=x", "AbC123"},
      {"pellun://s/AbC123/", "AbC123"},
      {"pellun://s/AbC123/?ref=x", "AbC123"},
      {"pellun://s/AbC123#frag", "AbC123"},
      {"pellun://s/AbC123//#x?y", "AbC123"},
      {"pellun://s/" + k32, k32},
      {"pellun://s/" + k32 + "a", std::nullopt},
      {"pellun://s/", std::nullopt},
      {"pellun://s///", std::nullopt},
      {"pellun://s/?x", std::nullopt},
      {"PELLUN://s/AbC123", std::nullopt},
      {"pellun://S/AbC123", std::nullopt},
      {"pellun://s/ab-c", std::nullopt},
      {"pellun://s/ab_c", std::nullopt},
      {"pellun://s/ab.c", std::nullopt},
      {"pellun://s/ab/c", std::nullopt},
      {"pellun://s/\xC3\xA4" "b", std::nullopt},
      {" pellun://s/AbC123", std::nullopt},
      {"--paste-into", std::nullopt},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(share_code_from_arg(arg), want) << arg;
}

TEST(ShareLink, TheFirstArgumentWithACodeWins) {
  // Unusable links are passed over without ending the search: one code has 33 characters and the
  // next contains an underscore, so the fourth argument supplies the result.
  const std::vector<std::string> args = {"/usr/bin/pellun", "pellun://s/" + std::string(33, 'x'), "pellun://s/b_d",
                                         "pellun://s/Second", "pellun://s/Third"};
  EXPECT_EQ(first_share_code(args), "Second");
  EXPECT_EQ(first_share_code(std::vector<std::string>{"pellun"}), std::nullopt);
}

TEST(PasteRequest, ReadsTheFirstOption) {
  using Args = std::vector<std::string>;
  // The folder may follow as its own argument or after '='. Either way it must be non-empty and
  // must not start with a dash, so a following option is not mistaken for a folder. An argument
  // that merely begins with the option's text, such as "--paste-intoX", already counts as the
  // first option and yields nothing.
  const std::vector<std::pair<Args, std::optional<std::string>>> cases = {
      {{"p", "--paste-into", "/home/u/Desktop"}, "/home/u/Desktop"},
      {{"p", "--paste-into=/home/u/x y"}, "/home/u/x y"},
      {{"p", "--paste-into=relative"}, "relative"},
      {{"p", "--paste-into"}, std::nullopt},
      {{"p", "--paste-into="}, std::nullopt},
      {{"p", "--paste-intox"}, std::nullopt},
      {{"p", "--paste-into", "-x"}, std::nullopt},
      {{"p", "--paste-into", ""}, std::nullopt},
      {{"p", "--paste-into=--help"}, std::nullopt},
      // Only the first option counts, usable or not.
      {{"p", "--paste-intoX", "--paste-into", "/a"}, std::nullopt},
      {{"p", "--paste-into", "/a", "--paste-into", "/b"}, "/a"},
      {{"p", "--paste-into", "--paste-into=/b"}, std::nullopt},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(paste_request(args), want) << ::testing::PrintToString(args);
}

TEST(PendingDeepLink, ALaterCodeReplacesAndTakeEmpties) {
  (void)commands::share::take_pending_deep_link();
  // There is a single slot and no queue, so the second code overwrites the first. It was drained
  // beforehand because an earlier test may have left a code in it.
  commands::share::set_pending_deep_link("First");
  commands::share::set_pending_deep_link("Later");
  EXPECT_EQ(commands::share::take_pending_deep_link(), "Later");
  EXPECT_EQ(commands::share::take_pending_deep_link(), std::nullopt);
}

struct FakeHost final : SecondInstanceHost {
  std::vector<std::pair<std::string, std::string>> emitted;
  std::vector<std::string> pastes;
  int raises = 0;
  // Filled in by a test and returned from raise_main_window, so the logging of failed steps can be
  // checked without a real window.
  std::vector<Failure> failures;
  void emit(std::string_view event, std::string payload) override { emitted.emplace_back(event, std::move(payload)); }
  void admit_paste(const std::string& folder) override { pastes.push_back(folder); }
  std::vector<Failure> raise_main_window() override {
    ++raises;
    return failures;
  }
};

TEST(SecondInstance, ALinkAndAPasteAnnounceStartAndDoNotRaise) {
  (void)commands::share::take_pending_deep_link();
  FakeHost host;
  const std::vector<std::string> args = {"pellun", "pellun://s/Abc", "pellun://s/Other", "--paste-into", "/tmp/d"};
  handle_second_instance(host, args, "/home/u");
  ASSERT_EQ(host.emitted.size(), 1u);
  // Of the two links just the first is announced, and the same code is also left in the pending
  // slot.
  EXPECT_EQ(host.emitted[0], (std::pair<std::string, std::string>{"onShareLink", R"({"share_id":"Abc"})"}));
  EXPECT_EQ(commands::share::take_pending_deep_link(), "Abc");
  EXPECT_EQ(host.pastes, std::vector<std::string>{"/tmp/d"});
  EXPECT_EQ(host.raises, 0);
}

TEST(SecondInstance, NoRequestRaisesMainAndLogsFailedSteps) {
  FakeHost host;
  host.failures = {{"unminimize", "no window"}, {"set_focus", "not mapped"}};
  pn::test::LogCapture logs;
  // Five of these launches hold no usable request: a bare start, a missing value, an empty one, a
  // misspelt option and a value with a dash. The sixth has a link but no paste, and it raises the
  // window as well. Both failures are logged on each raise, hence six of each.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"pellun"}, {"pellun", "--paste-into"}, {"pellun", "--paste-into="}, {"pellun", "--paste-intoz"},
           {"pellun", "--paste-into", "-q"}, {"pellun", "pellun://s/Code"}}) {
    handle_second_instance(host, args, "/");
  }
  EXPECT_EQ(host.raises, 6);
  EXPECT_TRUE(host.pastes.empty());
  EXPECT_EQ(logs.with_message("single-instance raise: unminimize failed: no window").size(), 6u);
  EXPECT_EQ(logs.with_message("single-instance raise: set_focus failed: not mapped").size(), 6u);
  (void)commands::share::take_pending_deep_link();
}

TEST(SecondInstance, ARelativeFolderIsTakenFromTheLaunchingDirectory) {
  FakeHost host;
  // "sub/../dest" is joined to /home/u/work and reduced to /home/u/work/dest. The absolute path is
  // handed on untouched, and even its "/./" stays.
  handle_second_instance(host, std::vector<std::string>{"pellun", "--paste-into=sub/../dest"}, "/home/u/work");
  handle_second_instance(host, std::vector<std::string>{"pellun", "--paste-into", "/abs/./x"}, "/home/u");
  EXPECT_EQ(host.pastes, (std::vector<std::string>{"/home/u/work/dest", "/abs/./x"}));
}

}  // namespace
}  // namespace pn::desktop
