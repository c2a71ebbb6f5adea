// The firewall rules over a recording runner with fixture listings: what
// each kind's listing says, the vectors a change runs (always under
// pkexec), the exits it maps, the cool-down and the cache on a manual clock;
// and the netsh line and parser as pure text. No firewall is touched.
#include "commands/firewall_desk.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <mutex>

#include <optional>

#include <gtest/gtest.h>

namespace pn::desktop::firewall {
namespace {

// Prints a listing as ufw does: four header lines, then one ALLOW line per local range for each of
// the first rows ports, with our rule name as its comment. With four ranges, ufw_listing(5) holds
// 20 rules and ufw_listing(0) only the header. rows may not exceed the size of kPorts. extra lands
// after our rules, and place matters because ufw applies the first rule that matches.
std::string ufw_listing(std::size_t rows, std::string_view extra = "") {
  std::string out = "Status: active\n\nTo                         Action      From\n--                         ------      ----\n";
  for (std::size_t i = 0; i < rows; ++i)
    for (auto range : kRemoteRanges)
      out += port_text(kPorts[i]) + "                  ALLOW       " + std::string(range) + "             # " +
             rule_name(kPorts[i]) + "\n";
  return out + std::string(extra);
}

// Unlike ufw's listing this one has no header, so zero rows give an empty text: a running
// firewalld without rules.
std::string firewalld_listing(std::size_t rows) {
  std::string out;
  for (std::size_t i = 0; i < rows; ++i)
    for (auto range : kRemoteRanges) out += firewalld_rule(kPorts[i], range) + "\n";
  return out;
}

// A path without a slash comes back whole, because npos + 1 wraps to 0; "/usr/sbin/ufw" gives
// "ufw".
std::string base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Answers by program (argv[0]'s name, "pkexec" for every elevated vector)
// and records every vector.
class RecordingRunner final : public Runner {
 public:
  // Records the vector and its input before looking for an answer, so that a run that fails to
  // start is counted too.
  RunResult run(const std::vector<std::string>& argv, std::int64_t, std::string_view input) override {
    std::lock_guard l(m);
    calls.push_back(argv);
    inputs.push_back(std::string(input));
    // Plain programs are keyed by name and first argument, such as "ufw status", and so need at
    // least two words in argv. Elevated runs share one key whatever they carry.
    const std::string key = base(argv[0]) == "pkexec" ? "pkexec" : base(argv[0]) + " " + argv[1];
    auto it = answers.find(key);
    // Without a scripted answer the program behaves as one that could not be started, exit -1. A
    // case therefore lists only the programs that are to answer.
    if (it == answers.end() || it->second.empty()) return {-1, "No such file or directory", {}};
    RunResult r = it->second.front();
    // The last answer is never popped: a single scripted result serves any number of runs, while a
    // longer queue is played in order and then repeats its end.
    if (it->second.size() > 1) it->second.pop_front();
    return r;
  }
  // Compares the program's name without its directory, so "ufw" counts direct runs only; a ufw run
  // through xargs counts as "pkexec".
  std::size_t count(std::string_view program) {
    std::lock_guard l(m);
    std::size_t n = 0;
    for (const auto& c : calls) n += base(c[0]) == program;
    return n;
  }
  std::mutex m;
  std::map<std::string, std::deque<RunResult>> answers;
  // calls and inputs grow together under one lock, so the same index in both belongs to the same
  // run.
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> inputs;
};

// Every program installed where Debian puts it; ufw's settings as given.
struct Files {
  // Settings files by full path. A path that is not in the map reads as an unreadable file.
  std::map<std::string, std::string> text;
  // The reader keeps a pointer to this object and looks the path up when it is called. Text added
  // after the desk is built is therefore still seen, but the Files must stay where it is and
  // outlive the desk.
  System system() {
    return {[](std::string_view p) -> std::optional<std::string> {
              return (p == "ufw" ? "/usr/sbin/" : "/usr/bin/") + std::string(p);
            },
            [this](const std::string& path) -> std::optional<std::string> {
              auto it = text.find(path);
              if (it == text.end()) return std::nullopt;
              return it->second;
            }};
  }
};

// The desk is declared last because its initialiser uses the three members above it; moving it up
// would hand it members not yet constructed.
struct Rig {
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'750'000'000'000);
  Files files;
  Desk desk{runner, clock, files.system()};
  // Replaces the listing instead of queueing one, so the next run of ufw status sees the new text
  // at once.
  void ufw(std::string listing) { runner->answers["ufw status"] = {{0, std::move(listing), {}}}; }
  void pkexec(std::deque<RunResult> exits) { runner->answers["pkexec"] = std::move(exits); }
};

// Counts line ends, not lines: a text whose last line is not closed gives one less than the lines
// it shows.
std::size_t lines_of(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Runs a table of listings through a fresh desk each and checks three answers: the firewall's
// kind, its state, and whether a rule blocks us.
TEST(Firewall, EachKindsListingGivesItsState) {
  const std::string root_only = "ERROR: You need to be root to run this script\n";
  // Every rule carries our name and port but denies. A parser that looked only at the names would
  // call this fixed.
  const std::string ours_denied = [] {
    std::string out = "Status: active\n\nTo                         Action      From\n--                         ------      ----\n";
    for (const auto& row : kPorts)
      for (auto range : kRemoteRanges)
        out += port_text(row) + "                  DENY        " + std::string(range) + "             # " + rule_name(row) + "\n";
    return out;
  }();
  // Puts a DENY for one port ahead of our six ports' rules. The header is written by hand here, so
  // the one inside ufw_listing(6) is cut off by skipping the length of ufw_listing(0).
  const std::string denied_first = "Status: active\n\nTo                         Action      From\n"
                                   "--                         ------      ----\n"
                                   "53318/tcp                  DENY        Anywhere\n" +
                                   ufw_listing(6).substr(ufw_listing(0).size());
  // The cases come in pairs that differ in one detail. A DENY before our rules blocks while the
  // same DENY after them does not, and five ports with the sixth's comment on port 22 still count
  // as five. When ufw refuses to list without root, its settings file decides: ENABLED=no means no
  // firewall, yes or unreadable leaves the state unknown.
  const struct {
    const char* name;
    std::map<std::string, std::deque<RunResult>> answers;
    std::optional<std::string> ufw_conf;
    const char* kind;
    const char* state;
    bool blocked;
  } cases[] = {
      {"no firewall program", {}, {}, "none", "not_needed", false},
      {"ufw inactive", {{"ufw status", {{0, "Status: inactive\n", {}}}}}, {}, "none", "not_needed", false},
      {"ufw needing root, its settings unreadable", {{"ufw status", {{1, "", root_only}}}}, {}, "ufw", "unknown", false},
      {"ufw needing root, switched off in its settings",
       {{"ufw status", {{1, "", root_only}}}}, "# comment\nENABLED=no\nLOGLEVEL=low\n", "none", "not_needed", false},
      {"ufw needing root, switched on in its settings",
       {{"ufw status", {{1, "", root_only}}}}, "ENABLED=yes\n", "ufw", "unknown", false},
      {"ufw, five of six", {{"ufw status", {{0, ufw_listing(5), {}}}}}, {}, "ufw", "needs_fix", false},
      {"ufw, all six", {{"ufw status", {{0, ufw_listing(6), {}}}}}, {}, "ufw", "fixed", false},
      {"ufw, our six named rules but DENY", {{"ufw status", {{0, ours_denied, {}}}}}, {}, "ufw", "needs_fix", true},
      {"ufw, all six behind a DENY of one port from anywhere", {{"ufw status", {{0, denied_first, {}}}}}, {}, "ufw",
       "needs_fix", true},
      {"ufw, all six and a DENY after them", {{"ufw status", {{0, ufw_listing(6, "53318/tcp   DENY   Anywhere\n"), {}}}}},
       {}, "ufw", "fixed", false},
      {"ufw, six and a rule named after the program",
       {{"ufw status", {{0, ufw_listing(6, "Anywhere   DENY IN   Anywhere   # pellun\n"), {}}}}}, {}, "ufw", "needs_fix",
       true},
      {"ufw, five and the sixth's comment on another port",
       {{"ufw status", {{0, ufw_listing(5, "22/tcp   ALLOW   10.0.0.0/8   # pellun-udp-53320-in\n"), {}}}}}, {}, "ufw",
       "needs_fix", false},
      {"firewalld, all",
       {{"firewall-cmd --state", {{0, "running\n", {}}}}, {"firewall-cmd --list-rich-rules", {{0, firewalld_listing(6), {}}}}},
       {}, "firewalld", "fixed", false},
      {"firewalld, five",
       {{"firewall-cmd --state", {{0, "running\n", {}}}}, {"firewall-cmd --list-rich-rules", {{0, firewalld_listing(5), {}}}}},
       {}, "firewalld", "needs_fix", false},
      {"firewalld not running", {{"firewall-cmd --state", {{252, "not running\n", {}}}}}, {}, "none", "not_needed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.runner->answers = c.answers;
    // Only cases with settings text get the file; for the others the read fails, which is a
    // different case from a file that says no.
    if (c.ufw_conf) rig.files.text["/etc/ufw/ufw.conf"] = *c.ufw_conf;
    const Probe p = rig.desk.probe();
    EXPECT_EQ(kind_text(p.kind), c.kind);
    EXPECT_EQ(state_of(p), c.state);
    EXPECT_EQ(p.blocked, c.blocked);
    // Each program from its place in the system.
    for (const auto& call : rig.runner->calls) EXPECT_EQ(call[0].front(), '/') << call[0];
  }
}

// Commented lines are skipped, and blanks, quotes and a carriage return around the value are
// dropped. A missing key or a word other than yes or no gives nullopt, so the caller can tell
// "off" from "cannot say".
TEST(Firewall, UfwsOwnSettingsSayWhetherItRuns) {
  EXPECT_EQ(ufw_enabled("ENABLED=yes\n"), true);
  EXPECT_EQ(ufw_enabled("# ENABLED=yes\nENABLED=no\n"), false);
  EXPECT_EQ(ufw_enabled("  ENABLED=\"no\"\r\n"), false);
  EXPECT_EQ(ufw_enabled("LOGLEVEL=low\n"), std::nullopt);
  EXPECT_EQ(ufw_enabled("ENABLED=maybe\n"), std::nullopt);
}

// The reading is kept for 2000 ms on the desk's clock: at 1999 the old one still answers, one
// millisecond later the listing is read again.
TEST(Firewall, TheStatusIsReadOncePerTwoSeconds) {
  Rig rig;
  rig.ufw(ufw_listing(5));
  EXPECT_EQ(state_of(rig.desk.status()), "needs_fix");
  // The firewall changes behind the cache's back. Without this the second status could not show
  // whether it came from the cache or from a new run.
  rig.ufw(ufw_listing(6));
  rig.clock->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(state_of(rig.desk.status()), "needs_fix");
  // One run for two answers proves that the second came from the cache and not from a new reading
  // with the same result.
  EXPECT_EQ(rig.runner->count("ufw"), 1u);
  rig.clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(state_of(rig.desk.status()), "fixed");
}

TEST(Firewall, AChangeIsOnePkexecVectorWhoseInputIsEveryRuleOfOursAndReportsItsUndo) {
  // The words xargs hands the tool, grouped as it groups them.
  const auto groups = [](const std::string& input, std::size_t n) {
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> words;
    // Each word, the last one too, must end in a NUL: at moves on by one past the terminator that
    // was found, which is how the loop reaches the end of the input.
    for (std::size_t at = 0; at < input.size();) {
      const auto end = input.find('\0', at);
      words.push_back(input.substr(at, end - at));
      at = end + 1;
    }
    // A last group with fewer than n words is kept short, as xargs does, so a missing word shows
    // up in the sizes checked below.
    for (std::size_t i = 0; i < words.size(); i += n) out.emplace_back(words.begin() + i, words.begin() + std::min(words.size(), i + n));
    return out;
  };
  {
    Rig rig;
    // Five ports are already open, yet the change below still sends the rules of all six. What is
    // sent does not depend on what the listing lacked.
    rig.ufw(ufw_listing(5));
    rig.pkexec({{0, "", {}}});
    auto done = rig.desk.open_ports();
    ASSERT_TRUE(done) << done.error().message;
    // One elevated run means one password prompt, however many rules are set.
    ASSERT_EQ(rig.runner->count("pkexec"), 1u);
    const auto& call = rig.runner->calls.back();
    // xargs starts ufw once for every 11 words, the exact length of one rule: allow, proto, udp,
    // from, a range, to, any, port, a number, comment, a name.
    EXPECT_EQ(call, (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/xargs", "-0", "-n", "11", "/usr/sbin/ufw"}));
    const auto rules = groups(rig.runner->inputs.back(), 11);
    // Six ports times four ranges make 24 rules, since each ufw rule names a single range.
    ASSERT_EQ(rules.size(), 24u);
    EXPECT_EQ(rules[0], (std::vector<std::string>{"allow", "proto", "udp", "from", "192.168.0.0/16", "to", "any", "port",
                                                 "53317", "comment", "pellun-udp-53317-in"}));
    for (const auto& r : rules) {
      EXPECT_EQ(r.size(), 11u);
      EXPECT_EQ(r.back().rfind("pellun-", 0), 0u) << r.back();
    }
    EXPECT_TRUE(done->starts_with("Opened 53317/udp, 53317/tcp, 53318/tcp, 53319/udp, 53319/tcp, 53320/udp for local "
                                  "networks only.\nThe rules are permanent. To undo them:\n  sudo /usr/sbin/ufw delete "
                                  "allow proto udp from 192.168.0.0/16 to any port 53317; sudo /usr/sbin/ufw delete allow "
                                  "proto udp from 10.0.0.0/8 to any port 53317; "))
        << *done;
    // Six undo lines, one a port, each deleting the rule of every range.
    EXPECT_EQ(lines_of(*done), 1u + 6u) << *done;
    // The four deletes of a port are joined by three semicolons on its line, so six lines hold 18.
    EXPECT_EQ(std::count(done->begin(), done->end(), ';'), 6 * 3) << *done;
  }
  {
    // The same change under firewalld, which runs and has none of our rules yet. ufw has no
    // scripted answer here and so counts as not installed.
    Rig rig;
    rig.runner->answers["firewall-cmd --state"] = {{0, "running\n", {}}};
    rig.runner->answers["firewall-cmd --list-rich-rules"] = {{0, firewalld_listing(0), {}}};
    rig.pkexec({{0, "", {}}});
    auto opened = rig.desk.open_ports();
    ASSERT_TRUE(opened);
    EXPECT_EQ(lines_of(*opened), 1u + 6u) << *opened;
    EXPECT_EQ(rig.runner->calls.back(),
              (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/xargs", "-0", "-n", "25", "/usr/bin/firewall-cmd"}));
    // firewall-cmd takes many rules in one call, so a group is one leading option and 24 rules, 25
    // words. The first group writes the permanent configuration. The second has --quiet in the
    // place of --permanent, which keeps the width equal and changes the running firewall.
    const auto steps = groups(rig.runner->inputs.back(), 25);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0][0], "--permanent");
    EXPECT_EQ(steps[1][0], "--quiet");
    EXPECT_EQ(steps[0][1], "--add-rich-rule=" + firewalld_rule(kPorts[0], kRemoteRanges[0]));
  }
}

TEST(Firewall, ADismissedPromptTheCoolDownAndTheWaitingChangeAnswerTheirTexts) {
  Rig rig;
  rig.ufw(ufw_listing(0));
  // pkexec exits 126 when the user closes the prompt. The desk reports that as the caller's doing,
  // InvalidArgument, and not as an Io failure.
  rig.pkexec({{126, "", "Error executing command as another user: Request dismissed\n"}});
  auto dismissed = rig.desk.open_ports();
  ASSERT_FALSE(dismissed);
  EXPECT_EQ(kind_name(dismissed.error().code), "InvalidArgument");
  EXPECT_TRUE(dismissed.error().message.starts_with(
      "The administrator prompt was dismissed — nothing changed.\nOr run these in a terminal as root:\n  sudo "
      "/usr/sbin/ufw allow "))
      << dismissed.error().message;
  // A refusal lists all 24 commands for running by hand, one a line. Two heading lines and 24
  // commands without a closing line end make 25 line ends.
  EXPECT_EQ(lines_of(dismissed.error().message), 1u + 24u);
  EXPECT_EQ(rig.runner->count("pkexec"), 1u);

  // One millisecond short of the five seconds the next request is turned away, and the count of
  // elevated runs stays at one because no prompt is opened.
  rig.clock->advance(std::chrono::milliseconds(4999));
  auto soon = rig.desk.open_ports();
  ASSERT_FALSE(soon);
  EXPECT_EQ(soon.error().message, "Wait a few seconds before asking for the firewall change again.");
  EXPECT_EQ(rig.runner->count("pkexec"), 1u);

  // xargs exits 126 and 127 itself when the tool cannot be run, naming
  // itself; pkexec's own are about the prompt.
  const struct {
    RunResult run;
    const char* kind;
    const char* text;
  } exits[] = {
      {{127, "", "/usr/bin/xargs: /usr/sbin/ufw: No such file or directory\n"}, "InvalidArgument",
       "The firewall command could not be run (exit 127)."},
      {{126, "", "xargs: /usr/sbin/ufw: Permission denied\n"}, "InvalidArgument",
       "The firewall command could not be run (exit 126)."},
      {{127, "", "Error executing command as another user: Not authorized\n"}, "Io",
       "Could not start the firewall change (the administrator check refused it)."},
      {{1, "", ""}, "Io", "The firewall command failed"},
      {{-1, "No such file or directory", ""}, "Io", "Could not start the firewall change (No such file or directory)."},
      {{-2, "", ""}, "Io", "The firewall change did not finish in time — nothing may have changed."}};
  for (const auto& e : exits) {
    // Each row is a new attempt, so the cool-down of the one before must have passed or its text
    // would answer instead.
    rig.clock->advance(std::chrono::milliseconds(5000));
    rig.pkexec({e.run});
    auto r = rig.desk.open_ports();
    ASSERT_FALSE(r) << e.run.exit;
    EXPECT_EQ(kind_name(r.error().code), e.kind) << e.text;
    EXPECT_TRUE(r.error().message.starts_with(std::string(e.text) + "\nOr run these in ")) << r.error().message;
  }
}

// A runner whose elevated step waits until the test lets it go.
class HeldRunner final : public Runner {
 public:
  // Lists a ufw without our rules straight away, so the desk finds work to do, and blocks only in
  // the elevated step, as a password prompt would. Both sides share one condition variable:
  // entered tells the test that the step began, released lets it end.
  RunResult run(const std::vector<std::string>& argv, std::int64_t, std::string_view) override {
    if (base(argv[0]) == "ufw") return {0, ufw_listing(0), {}};
    if (base(argv[0]) != "pkexec") return {-1, "", {}};
    std::unique_lock l(m);
    ++entered;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
    return {0, "", {}};
  }
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;
};

TEST(Firewall, ASecondChangeWhileTheFirstWaitsForItsPasswordIsRefused) {
  auto runner = std::make_shared<HeldRunner>();
  Files files;
  Desk desk(runner, std::make_shared<ManualClock>(1'750'000'000'000), files.system());
  std::thread first([&] { EXPECT_TRUE(desk.open_ports()); });
  {
    // The second change may start only once the first is inside pkexec; otherwise either of them
    // could be the one refused.
    std::unique_lock l(runner->m);
    ASSERT_TRUE(runner->cv.wait_for(l, std::chrono::seconds(30), [&] { return runner->entered > 0; }));
  }
  // Called on the test's own thread, this must be refused before it reaches the runner: there it
  // would wait for a release that this same thread gives only further down.
  auto second = desk.open_ports();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "A firewall change is already waiting for your password.");
  {
    std::lock_guard l(runner->m);
    // Set under the lock, so the waiting thread cannot miss it between testing the flag and going
    // to sleep.
    runner->released = true;
  }
  runner->cv.notify_all();
  first.join();
}

TEST(Firewall, TheNetshLineAndItsListingAsWindowsWritesThem) {
  const std::string line = netsh_command_line();
  const auto pieces = split_commands(line);
  // Eight deletes and six adds: the two rules named after the program, our six old rules, then one
  // new rule per port. netsh takes all four ranges in a single remoteip list, so no rule per range
  // is needed.
  ASSERT_EQ(pieces.size(), 14u);
  EXPECT_EQ(pieces[0], "netsh advfirewall firewall delete rule name=pellun dir=in");
  EXPECT_EQ(pieces[1], "netsh advfirewall firewall delete rule name=pellun.exe dir=in");
  EXPECT_EQ(pieces[7], "netsh advfirewall firewall delete rule name=pellun-udp-53320-in dir=in");
  EXPECT_EQ(pieces[8],
            "netsh advfirewall firewall add rule name=pellun-udp-53317-in dir=in action=allow protocol=UDP "
            "localport=53317 remoteip=192.168.0.0/16,10.0.0.0/8,172.16.0.0/12,169.254.0.0/16 profile=any");
  // Deletes run whatever the last returned, adds only after success.
  EXPECT_NE(line.find("name=pellun-udp-53320-in dir=in & netsh advfirewall firewall add"), std::string::npos);
  // Deleting a rule that is not there fails in netsh, so the deletes are chained with a plain &.
  // The adds use &&, and the first failure stops the rest.
  EXPECT_NE(line.find("profile=any && netsh advfirewall firewall add rule name=pellun-tcp-53317-in"), std::string::npos);
  std::vector<std::string> undo;
  // The dash in "name=pellun-" leaves out the two deletes for the program's own name, which undo
  // nothing that was added.
  for (const auto& p : pieces)
    if (p.find("delete rule name=pellun-") != std::string::npos) undo.push_back(p);
  EXPECT_EQ(undo.size(), 6u);
  const std::string ok = success_text(undo);
  EXPECT_EQ(std::count(ok.begin(), ok.end(), '\n'), 1 + 6);
  EXPECT_TRUE(ok.starts_with("Opened 53317/udp, 53317/tcp, 53318/tcp, 53319/udp, 53319/tcp, 53320/udp for local "
                             "networks only.\nThe rules are permanent. To undo them:\n  netsh advfirewall firewall "
                             "delete rule name=pellun-udp-53317-in dir=in"));

  std::string listing;
  // Windows translates the label in front of the name, and pads the line. The names have to be
  // found by their value, here behind a French label and before trailing spaces and a carriage
  // return.
  for (const auto& r : kPorts) listing += "Nom de la règle:                      " + rule_name(r) + "   \r\n";
  EXPECT_EQ(state_of(netsh_probe(listing)), "fixed");
  // A rule under the program's own name counts as blocking even beside all six of ours, as it does
  // for ufw.
  EXPECT_EQ(state_of(netsh_probe(listing + "Rule Name: pellun.exe\n")), "needs_fix");
  EXPECT_TRUE(netsh_probe(listing + "Rule Name: pellun.exe\n").blocked);
  // Names are compared whole: one that merely begins with ours is another rule.
  EXPECT_FALSE(netsh_lists("Rule Name: pellun-udp-53317-in-old\n", "pellun-udp-53317-in"));
  // Cutting at the last label drops the sixth rule, and five out of six need a fix.
  EXPECT_EQ(state_of(netsh_probe(listing.substr(0, listing.rfind("Nom")))), "needs_fix");
}

}  // namespace
}  // namespace pn::desktop::firewall
