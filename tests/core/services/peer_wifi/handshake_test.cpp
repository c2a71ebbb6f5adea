// The formation handshake and the consent step over in-memory control pipes,
// fake ports and a manual clock: both roles end to end, the joiner's checks
// before it asks its port to join, the bounded waits on the peer, and the
// consent prompt's answers, time-out and remembered declines.
#include "services/peer_wifi/handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/peer_wifi/registry.hpp"
#include "services/peer_wifi/consent.hpp"
#include "services/peer_wifi/formation.hpp"
#include "services/sessions/outbound/prompt_wait.hpp"
#include "services/sessions/paths/probe.hpp"
#include "support/control_pipe.hpp"
#include "support/fake_peer_wifi_port.hpp"
#include "support/log_capture.hpp"

namespace pn::peer_wifi {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Two distinct ids, one per device. The lane is always passed to steps() outright, so no test in
// this file elects a host from them.
const std::string kA = "0000000000000000000000000000000000000000000000000000000000000001";
const std::string kB = "aaaabbbbccccddddeeeeffff00001111aaaabbbbccccddddeeeeffff00001111";
const std::string kSession = "00112233445566778899aabbccddeeff";
// Distinctive text, so that a hit when the captured logs are searched for it can only come from
// the passphrase itself.
const std::string kPsk = "s3cret-group-passphrase";

// The same credentials serve as the fake host port's script and as the base of the hand-built
// lines sent to a joiner. That lets one test compare what the joiner's port received with this
// value field for field.
platform::peer_wifi::GroupCredentials host_creds() {
  platform::peer_wifi::GroupCredentials c;
  c.ssid = "PN-0a1b2c3d";
  c.psk = kPsk;
  c.host_ip = "10.99.0.1";
  c.host_port = 53318;
  c.band = "5";
  c.channel = 36;
  return c;
}

// One device's side: its own link table and formation on the shared clock.
struct Side {
  // Members are initialised in declaration order, so the body runs with the port already made. The
  // sink writes the port's reports into this side's own table, the one steps() also hands to the
  // handshake.
  Side(std::shared_ptr<ManualClock> clock, std::string me, std::string peer)
      : table(clock), formation(LinkTable{table}, std::make_shared<FormationState>(), clock), me(std::move(me)),
        peer(std::move(peer)) {
    port->set_sink(std::make_shared<CoreSink>(LinkTable{table}));
  }
  // Must stay above `formation`, whose initialiser builds a LinkTable from it.
  sm::PeerWifiLinkTable table;
  Formation formation;
  // A test may put another port here, but only before steps(), which copies the pointer. A
  // replacement has no sink until the test sets one.
  std::shared_ptr<test::FakePeerWifiPort> port = std::make_shared<test::FakePeerWifiPort>();
  std::string me, peer;

  // An attempt started and granted, in `lane`, over `wire`.
  FormationSteps steps(ElectedLane lane, ControlTransportHandle wire, control::PeerWifiCapsAdv caps = {}) {
    FormationContext ctx{caps, caps, me, peer, kSession};
    // std::get throws if the attempt was refused, so no test carries on with a key that does not
    // exist.
    auto key = std::get<LinkKey>(formation.start_attempt(ctx, lane));
    // An EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_FALSE(formation.record_outcome(key, true));
    return FormationSteps{key, kSession, std::move(wire), port, formation.clock(), LinkTable{table}, caps};
  }
};

// Everything runs on the test's own thread: handlers only run inside settle(), and time only moves
// in run_for(). That makes each time limit below reproducible to the 100 ms step.
struct HandshakeRig {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<test::ControlPipeEnd> a, b;
  // Both ends share one sealed flag; false gives the joiner credentials that did not arrive
  // sealed.
  explicit HandshakeRig(bool sealed = true) {
    auto [x, y] = test::make_control_pipe(io.get_executor(), {.sealed = sealed}, {.sealed = sealed});
    a = x;
    b = y;
  }
  // Polls until a pass runs no handler, meaning that all coroutines wait on the clock or on a
  // line. The cap of 10,000 passes keeps handlers that repost themselves without end from hanging
  // the test.
  void settle() {
    for (int i = 0; i < 10'000; ++i) {
      // An io_context that ran out of work is stopped, and poll() would then return 0 without
      // running anything new.
      io.restart();
      if (io.poll() == 0) return;
    }
  }
  // 100 ms at a time, so that every wake on the way comes at its instant.
  void run_for(std::chrono::milliseconds d) {
    // Lets the coroutines reach their waits first, so that these are measured from the time before
    // the first advance.
    settle();
    // The last step is shorter when d is no multiple of 100 ms: 250 ms moves as 100, 100 and 50.
    for (auto left = d; left.count() > 0; left -= std::min(left, 100ms)) {
      clock->advance(std::min(left, 100ms));
      settle();
    }
  }
  // Spawns the coroutine and runs it up to its first wait. The returned slot stays empty while it
  // is running, so `*slot` asks whether it has ended and `**slot` reads its result. Outcomes that
  // need neither time nor a peer are there on return.
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> op) {
    auto slot = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(op), [slot](std::exception_ptr e, T v) {
      // Rethrown out of io.poll(), so an exception in the coroutine surfaces in the test that was
      // settling.
      if (e) std::rethrow_exception(e);
      *slot = std::move(v);
    });
    settle();
    return slot;
  }
  // A line from the peer at `a` to the device under test at `b`.
  void send_to_b(ControlMessage m) {
    // The lambda takes its values as parameters, which are copied into the coroutine frame.
    // Captures would live in the temporary lambda object, which is gone before the send ends.
    asio::co_spawn(io, [](auto end, ControlMessage m) -> asio::awaitable<void> { (void)co_await end->send(m); }(a, std::move(m)),
                   asio::detached);
    settle();
  }
};

// Turns either outcome into one string, so a single comparison covers both and a mismatch prints
// the address or the error.
std::string text_of(const std::variant<PeerAddr, PeerWifiError>& r) {
  return std::holds_alternative<PeerWifiError>(r) ? error_text(std::get<PeerWifiError>(r))
                                                 : paths::socket_addr_text(std::get<PeerAddr>(r));
}

// Both roles run on one io_context and feed each other over the pipe, so neither needs a
// hand-written peer. The log capture comes first so that it covers the whole exchange.
TEST(PeerWifiHandshake, HostAndJoinerExchangeCredentialsAndAddressesWithoutLoggingThePsk) {
  test::LogCapture logs;
  HandshakeRig rig;
  Side host(rig.clock, kA, kB), joiner(rig.clock, kB, kA);
  host.port->set_script({.host_creds = host_creds()});
  joiner.port->set_script({.join_up = platform::peer_wifi::ReportUp{"10.99.0.2", "10.99.0.1"}});
  auto hosted = rig.start(run_host(host.steps(ElectedLane::Host, rig.a)));
  auto joined = rig.start(run_join(joiner.steps(ElectedLane::Join, rig.b)));
  rig.run_for(1s);
  // Both must have ended before the double dereferences below are valid.
  ASSERT_TRUE(*hosted && *joined);
  EXPECT_EQ(text_of(**hosted), "10.99.0.2:53318") << "the host learns the joiner's control address";
  EXPECT_EQ(text_of(**joined), "10.99.0.1:53318") << "the joiner dials the host's address and port";
  ASSERT_EQ(joiner.port->joined().size(), 1u);
  EXPECT_EQ(joiner.port->joined()[0].creds, host_creds());

  const auto host_lines = rig.a->sent_lines();
  ASSERT_EQ(host_lines.size(), 2u);
  // Each side's first line asks the other for time, 35 s from the host and 65 s from the joiner.
  // Both lie under the 70 s cap on one notice that the bounds test below checks for the joiner.
  EXPECT_NE(host_lines[0].find("\"waitMs\":35000"), std::string::npos) << host_lines[0];
  EXPECT_NE(host_lines[1].find("peer-wifi-creds"), std::string::npos);
  const auto join_lines = rig.b->sent_lines();
  ASSERT_EQ(join_lines.size(), 2u);
  EXPECT_NE(join_lines[0].find("\"waitMs\":65000"), std::string::npos) << join_lines[0];
  EXPECT_NE(join_lines[1].find("10.99.0.2:53318"), std::string::npos) << join_lines[1];
  // A passphrase could leak through the message text or through a structured field, so both are
  // searched.
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find(kPsk), std::string::npos) << e.message;
    for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find(kPsk), std::string::npos) << k;
  }
}

// Each case spoils one thing and expects its own error. The port is scripted to come up, so a
// joiner that skipped a check would end with an address instead of the error, and joined() would
// not be empty.
TEST(PeerWifiHandshake, TheJoinerRefusesUnusableCredentialsBeforeItsPortJoins) {
  auto native = [] {
    control::PeerWifiCapsAdv c;
    c.native_group = true;
    return c;
  };
  struct Case {
    const char* name;
    bool sealed;
    // Alters an otherwise valid credentials line. Empty means that a line of another kind is sent
    // in its place.
    std::function<void(control::PeerWifiCreds&)> change;
    control::PeerWifiCapsAdv caps;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another session", true, [](auto& c) { c.session_id = "ffeeddccbbaa99887766554433221100"; }, {},
       "peer wi-fi credentials are unusable: credentials belong to another session"},
      {"static without a joiner address", true, [](auto& c) { c.addressing = "static-joiner-ip"; }, {},
       "peer wi-fi credentials are unusable: static addressing with no joiner address"},
      {"platform-paired, no native groups here", true,
       [](auto& c) {
         // This addressing and token are refused only for want of native groups here, so the case
         // passes default caps, whereas the unsealed case gets native() and an unaltered line.
         c.addressing = "platform-assigned";
         c.group_token = "tok";
       },
       {}, "peer wi-fi join failed: the host's group is platform-paired and this device's Wi-Fi adapter cannot join one"},
      {"unsealed anchor", false, [](auto&) {}, native(),
       "peer wi-fi credentials are unusable: credentials did not arrive sealed"},
      {"a line of another kind", true, nullptr, {},
       "peer wi-fi handshake (await credentials): peer replied with another line kind"},
  };
  for (const auto& c : cases) {
    HandshakeRig rig(c.sealed);
    Side joiner(rig.clock, kB, kA);
    joiner.port->set_script({.join_up = platform::peer_wifi::ReportUp{"10.99.0.2", std::nullopt}});
    auto joined = rig.start(run_join(joiner.steps(ElectedLane::Join, rig.b, c.caps)));
    if (c.change) {
      auto line = creds_line(host_creds(), kSession);
      c.change(line);
      rig.send_to_b(ControlMessage(line));
    } else {
      // Carries the right session, so only its kind can end the wait.
      rig.send_to_b(ControlMessage(control::Candidates{kSession, {}}));
    }
    // Far below the 20 s silence limit, so the ending must come from the line just sent.
    rig.run_for(200ms);
    ASSERT_TRUE(*joined) << c.name;
    EXPECT_EQ(text_of(**joined), c.error) << c.name;
    EXPECT_TRUE(joiner.port->joined().empty()) << c.name;
  }
}

TEST(PeerWifiHandshake, WaitsOnThePeerAreBoundedAndOnlyThisSessionsNoticesExtendThem) {
  struct Notice {
    // Counted from the start of the wait; entries must ascend, since the loop runs the clock by
    // their differences.
    std::int64_t at_ms;
    control::PeerWifiForming line;
  };
  struct Case {
    const char* name;
    std::vector<Notice> notices;
    std::int64_t ends_by_ms;
    std::string error;
  };
  std::vector<Notice> every30s;
  // Yields notices at 10, 40, 70 and 100 s. Each asks for 35 s and so arrives before the previous
  // one lapses; the last would reach 135 s, but the ceiling ends the wait at 120 s.
  for (std::int64_t t = 10'000; t < 130'000; t += 30'000) every30s.push_back({t, {kSession, "consent", 35'000}});
  const std::vector<Case> cases = {
      {"silence", {}, 20'000, "peer silent for 20s"},
      {"another session's notice", {{5'000, {"ffeeddccbbaa99887766554433221100", "link", 65'000}}}, 20'000,
       "peer silent for 20s"},
      {"an extension is at most 70 s", {{1'000, {kSession, "link", 200'000}}}, 71'000, "peer silent for 20s"},
      {"kept asking past the ceiling", every30s, 120'000, "peer kept asking for more time past 120s"},
      {"abandoned", {{3'000, {kSession, "failed", 0}}}, 3'000, "peer abandoned the formation"},
  };
  for (const auto& c : cases) {
    HandshakeRig rig;
    Side joiner(rig.clock, kB, kA);
    auto joined = rig.start(run_join(joiner.steps(ElectedLane::Join, rig.b)));
    std::int64_t now = 0;
    for (const auto& n : c.notices) {
      if (n.at_ms > c.ends_by_ms) break;
      rig.run_for(std::chrono::milliseconds(n.at_ms - now));
      now = n.at_ms;
      // Each notice must arrive while the wait is still open, or it would prove nothing about
      // extending it.
      ASSERT_FALSE(*joined) << c.name << " ended before " << n.at_ms;
      rig.send_to_b(ControlMessage(n.line));
    }
    // Stops 100 ms short of the limit, and the next run goes 100 ms past it. For silence that
    // checks 19.9 s and 20.1 s. For the abandoned case the sum is 3,000 - 3,000 - 100, which is
    // negative, so the early check is skipped.
    if (const auto before = c.ends_by_ms - now - 100; before > 0) {
      rig.run_for(std::chrono::milliseconds(before));
      EXPECT_FALSE(*joined) << c.name << " ended early";
    }
    rig.run_for(200ms);
    ASSERT_TRUE(*joined) << c.name;
    EXPECT_EQ(text_of(**joined), "peer wi-fi handshake (await credentials): " + c.error) << c.name;
  }
}

// Three ways for the port to let the step down: refusing at once, accepting and staying silent,
// and reporting the link down.
TEST(PeerWifiHandshake, APortThatFailsOrNeverGivesAnAddressEndsTheStep) {
  {
    HandshakeRig rig;
    Side host(rig.clock, kA, kB);
    auto hosted = rig.start(run_host(host.steps(ElectedLane::Host, rig.a)));
    // Already ended inside start(): the port has no script and refuses, and no time has passed.
    ASSERT_TRUE(*hosted);
    EXPECT_EQ(text_of(**hosted), "peer wi-fi host failed: fake port: hosting refused");
  }
  // The join call succeeds but no Up report comes: 15 s of polling.
  struct Silent final : test::FakePeerWifiPort {
    // A default Status is success, and the sink is never called.
    Status join_group(const Creds&, std::uint64_t) override { return {}; }
  };
  {
    HandshakeRig rig;
    Side joiner(rig.clock, kB, kA);
    joiner.port = std::make_shared<Silent>();
    auto joined = rig.start(run_join(joiner.steps(ElectedLane::Join, rig.b)));
    rig.send_to_b(ControlMessage(creds_line(host_creds(), kSession)));
    // The credentials arrived at time zero, so this looks at 14.8 s and the next run at 15.2 s,
    // either side of the 15 s limit.
    rig.run_for(14'800ms);
    EXPECT_FALSE(*joined);
    rig.run_for(400ms);
    ASSERT_TRUE(*joined);
    EXPECT_EQ(text_of(**joined), "peer wi-fi join failed: no address on the group subnet within 15s");
  }
  // A Down report ends the wait at once.
  struct Downed final : test::FakePeerWifiPort {
    Status join_group(const Creds&, std::uint64_t g) override {
      // Reported before join_group returns, so the wait must also notice a report made before it
      // began.
      sink()->link_state(g, platform::peer_wifi::ReportDown{"association failed"});
      return {};
    }
  };
  {
    HandshakeRig rig;
    Side joiner(rig.clock, kB, kA);
    auto port = std::make_shared<Downed>();
    // The Side constructor gave a sink only to the port it made. This one must write to the same
    // table that steps() passes on.
    port->set_sink(std::make_shared<CoreSink>(LinkTable{joiner.table}));
    joiner.port = port;
    // Kept in a variable because the expected error names the attempt's generation.
    auto steps = joiner.steps(ElectedLane::Join, rig.b);
    auto joined = rig.start(run_join(steps));
    rig.send_to_b(ControlMessage(creds_line(host_creds(), kSession)));
    rig.run_for(200ms);
    ASSERT_TRUE(*joined);
    EXPECT_EQ(text_of(**joined),
              "peer wi-fi join failed: the adapter reported bring-up " + std::to_string(steps.key.generation) + " down");
  }
}

// The page's consent listener, answering (or not) as told.
struct Page final : PeerWifiConsentListener {
  // One entry per prompt shown; the tests use its size to tell a fresh prompt from an answer given
  // without asking.
  std::vector<std::pair<std::string, std::string>> asked;
  void on_consent_request(std::string session_id, std::string peer) override { asked.emplace_back(session_id, peer); }
};

// The listener is registered globally, not per rig, so the destructor clears it to keep this page
// from being asked in later tests.
struct ConsentRig : HandshakeRig {
  Side side{clock, kB, kA};
  std::shared_ptr<Page> page = std::make_shared<Page>();
  ConsentRig() { platform::peer_wifi::set_consent_listener(page); }
  ~ConsentRig() { platform::peer_wifi::set_consent_listener(nullptr); }
  // Fills in the usual peer and session where the request leaves them empty, so a test names only
  // the fields it is about.
  std::shared_ptr<std::optional<bool>> ask(ConsentRequest r = {}) {
    if (r.peer_id.empty()) r.peer_id = kA;
    if (r.session_id.empty()) r.session_id = kSession;
    return start(await_consent(side.formation, std::move(r)));
  }
};

TEST(PeerWifiConsent, ThePagesAnswerDecidesAndADeclineIsRememberedFor180s) {
  ConsentRig rig;
  ConsentRequest receiving;
  receiving.receiving = true;
  receiving.wire = rig.b;
  auto yes = rig.ask(receiving);
  ASSERT_EQ(rig.page->asked.size(), 1u);
  EXPECT_EQ(rig.page->asked[0], std::pair(kSession, kA));
  // A receiving request with a wire also tells the peer that consent is pending.
  ASSERT_EQ(rig.b->sent_lines().size(), 1u);
  EXPECT_NE(rig.b->sent_lines()[0].find("\"stage\":\"consent\""), std::string::npos);
  // True means a prompt was waiting for this session. The coroutine takes the answer in only at
  // the next settle().
  EXPECT_TRUE(platform::peer_wifi::answer_consent(kSession, true));
  rig.settle();
  ASSERT_TRUE(*yes);
  EXPECT_TRUE(**yes);

  // Asks the page again although the last answer was yes: only declines are remembered.
  auto no = rig.ask();
  EXPECT_TRUE(platform::peer_wifi::answer_consent(kSession, false));
  rig.settle();
  ASSERT_TRUE(*no);
  EXPECT_FALSE(**no);
  // Declined: the next request for that peer fails at once, without asking.
  auto again = rig.ask();
  ASSERT_TRUE(*again);
  EXPECT_FALSE(**again);
  EXPECT_EQ(rig.page->asked.size(), 2u);
  // No time has passed since the decline, so this lands exactly on 180 s, where the block has
  // already ended.
  rig.run_for(180s);
  auto later = rig.ask();
  EXPECT_EQ(rig.page->asked.size(), 3u) << "asked again once 180 s have passed";
  EXPECT_TRUE(platform::peer_wifi::answer_consent(kSession, true));
  rig.settle();
  EXPECT_TRUE(**later);
}

TEST(PeerWifiConsent, AnIgnoredPromptCountsAsDeclinedAndItsWaitCountsTowardTheLadders) {
  ConsentRig rig;
  // The total is shared by the whole process, so only the difference from here counts.
  const auto waited0 = outbound::prompt_wait_total_ns();
  auto ignored = rig.ask();
  rig.run_for(29'900ms);
  EXPECT_FALSE(*ignored);
  rig.run_for(200ms);
  ASSERT_TRUE(*ignored);
  EXPECT_FALSE(**ignored);
  EXPECT_GE(outbound::prompt_wait_total_ns() - waited0, std::uint64_t{30'000'000'000});
  EXPECT_FALSE(platform::peer_wifi::answer_consent(kSession, true)) << "the lapsed prompt was removed";
  // Having lapsed as a decline, the prompt blocks this peer too, and the page still has one
  // request.
  auto blocked = rig.ask();
  ASSERT_TRUE(*blocked);
  EXPECT_FALSE(**blocked);
  EXPECT_EQ(rig.page->asked.size(), 1u);
}

TEST(PeerWifiConsent, NoPromptWhereNoneIsNeededOrNoneCanBeAnswered) {
  ConsentRig rig;
  control::PeerWifiCapsAdv keeps;
  keeps.host_keeps_sta = true;
  control::PeerWifiCapsAdv prompts;
  prompts.join_needs_prompt = true;
  // Each request below differs from the defaults in what spares it the prompt; all must be granted
  // without reaching the page.
  const std::vector<ConsentRequest> free = {
      {.lane = ElectedLane::Awdl},
      {.lane = ElectedLane::Host, .local_caps = keeps},
      {.lane = ElectedLane::Join, .local_caps = prompts},
      {.lane = ElectedLane::Host, .picked_on_page = true},
  };
  for (const auto& r : free) {
    auto given = rig.ask(r);
    ASSERT_TRUE(*given);
    EXPECT_TRUE(**given);
  }
  EXPECT_TRUE(rig.page->asked.empty());

  // Another peer's prompt for the same session is pending: this one is unanswered.
  auto first = rig.ask();
  // Refused at once without disturbing the first prompt, which still takes the answer given below.
  auto other = rig.ask({.peer_id = kB});
  ASSERT_TRUE(*other);
  EXPECT_FALSE(**other);
  EXPECT_EQ(rig.page->asked.size(), 1u);
  EXPECT_TRUE(platform::peer_wifi::answer_consent(kSession, true));
  rig.settle();
  EXPECT_TRUE(**first);
  // Unanswered is not a decline: with a listener again the peer is asked.
  platform::peer_wifi::set_consent_listener(nullptr);
  auto nobody = rig.ask({.peer_id = kB});
  ASSERT_TRUE(*nobody);
  EXPECT_FALSE(**nobody);
  platform::peer_wifi::set_consent_listener(rig.page);
  // This peer has been refused twice by now. Had either counted as a decline, the page would not
  // be asked and the count would stay at 1.
  auto asked = rig.ask({.peer_id = kB});
  EXPECT_EQ(rig.page->asked.size(), 2u);
  EXPECT_TRUE(platform::peer_wifi::answer_consent(kSession, true));
  rig.settle();
  EXPECT_TRUE(**asked);
}

}  // namespace
}  // namespace pn::peer_wifi
