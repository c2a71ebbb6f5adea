/*
 * Drives drive_send_path from the sending side, from the candidate exchange through the probe and
 * the path choice to a confirmed path or an error. The receiver is played by lines injected into
 * the sender's own wire, and the prober, the consent question and the Wi-Fi formation are fakes
 * that answer at once, so virtual time passes only where the code under test waits. A test sets up
 * SendRun's input and usually queues the receiver's lines before start(), then moves the clock to
 * just before and onto a limit. The guidance registry is shared between the test and the send
 * path, so a test can watch the guided steps or make the pick in advance.
 */
#include "services/sessions/paths/send_path.hpp"

#include <gtest/gtest.h>

#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "paths_rig.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "services/sessions/guidance/state.hpp"
#include "support/fake_peer_wifi_port.hpp"
#include "support/log_capture.hpp"

namespace pn::paths {
namespace {

using namespace std::chrono_literals;
using test_rig::PathsRig;

control::SessionId16 fresh_session() { return crypto::random_array<16>().value(); }

// The JSON text of a message, used both to inject what the receiver says and to compare with what
// the sender wrote.
std::string line_of(ControlMessage m) { return m.to_json().value(); }

// Confirms a fixed address, or fails with a fixed error; counts its runs.
class FakeProber final : public control::lan_watch::CandidateProber {
 public:
  // While this is empty a run fails with `error`, so a test that sets neither has no LAN path and
  // goes on to the other lanes.
  std::optional<ConfirmedLanWire> confirm;
  PnError error = PnError::transport("probe candidate 10.0.0.9:53318: timed out");
  int runs = 0;
  asio::awaitable<Result<ConfirmedLanWire>> probe_candidates(std::vector<control::Candidate>, control::SessionId16,
                                                             crypto::SecretKey32) override {
    // Counted inside the coroutine body, which asio starts only when it is awaited, so `runs`
    // tells of probes that really ran.
    ++runs;
    if (confirm) co_return *confirm;
    co_return fail(error);
  }
};

// Declaration order matters here: `key` is the hex form of `session`, and `prober` and
// `negotiations` must exist before the constructor body copies them into `input`.
struct SendRun {
  PathsRig rig;
  control::SessionId16 session = fresh_session();
  std::string key = encoding::to_hex(session);
  std::shared_ptr<test::ControlPipeEnd> wire;
  std::shared_ptr<test::ControlPipeEnd> peer;
  std::shared_ptr<FakeProber> prober = std::make_shared<FakeProber>();
  std::vector<GuidedStep> steps;
  SendPathInput input;
  std::shared_ptr<guidance::Registry> negotiations = std::make_shared<guidance::Registry>();

  // `sealed` marks both ends of the pipe. It decides whether path holds and switches are sent at
  // all, so tests about the receiver's answer to a pick pass true, and the others keep the
  // unsealed default.
  explicit SendRun(bool sealed = false) {
    std::tie(wire, peer) = test::make_control_pipe(rig.ctx.get_executor(), {.sealed = sealed}, {.sealed = sealed});
    input.session_id = session;
    input.session_key = test_rig::key_of(3);
    input.anchor_class = ControlWireKind::Ble;
    input.wire = wire;
    input.own_candidates = {{"lan-host", "10.0.0.2:53318"}};
    input.prober = prober;
    input.clock = rig.clock;
    input.guidance = negotiations;
  }

  // A user interface follows the negotiation from the start.
  void follow() {
    // The callback holds `this`, so a SendRun must stay where it was built for as long as the
    // registry can call back. Without follow() no step is recorded, and an empty `steps` would
    // prove nothing.
    negotiations->begin_negotiation(key, std::string("Peer"), [this](const std::string&, const GuidedStep& s) {
      steps.push_back(s);
    });
  }
  // What the receiver sends, in order.
  void receiver_says(ControlMessage m) { wire->inject_line(line_of(std::move(m))); }
  void receiver_candidates(std::vector<control::Candidate> list) {
    receiver_says(control::Candidates{key, std::move(list)});
  }
  // Change `input` before this call. The rig settles before it returns, so with the receiver's
  // lines already queued the exchange, and at times the whole send, is over by then.
  std::shared_ptr<std::optional<Result<SendPathOutcome>>> start() { return rig.start(drive_send_path(input)); }
};

TEST(SendPathExchange, AdvertsBeforeTheCandidatesAreKeptAndALanConfirmedPathWins) {
  SendRun run;
  // The LAN wire handed out by the fake prober. It joins the anchor in the mirror, which is why
  // two wires are expected below.
  auto [lan_wire, lan_far] = test::make_control_pipe(run.rig.ctx.get_executor(), {.lan = true}, {.lan = true});
  run.prober->confirm = ConfirmedLanWire{*parse_socket_addr("10.0.0.7:53317"), lan_wire};
  control::PeerWifiCapsAdv caps;
  caps.can_join_ap = true;
  run.receiver_says(control::SealSaltAdv{"ab", std::nullopt, 7});
  run.receiver_says(caps);
  // A Pause has no place before the candidates: it is logged once and skipped, while the salt and
  // the capabilities around it are kept in the exchange.
  run.receiver_says(control::Pause{run.key});
  run.receiver_candidates({{"lan-host", "10.0.0.7:53319"}});
  test::LogCapture logs;
  auto out = run.start();
  // The slot has three layers: `*out` says whether the send ended, `**out` whether it succeeded,
  // and `***out` is the outcome itself. Check them in this order, since each one may be read only
  // when the layer before it holds.
  ASSERT_TRUE(out->has_value());
  ASSERT_TRUE(**out) << (**out).error().display();
  const auto& o = ***out;
  EXPECT_EQ(o.kind, SendPathOutcome::Kind::Confirmed);
  ASSERT_TRUE(o.lan);
  EXPECT_EQ(socket_addr_text(o.lan->data_addr), "10.0.0.7:53317");
  EXPECT_EQ(o.lan->mirror->wire_count(), 2u);
  EXPECT_EQ(o.exchange.seal_salt->salt, "ab");
  EXPECT_EQ(o.exchange.peer_wifi_caps, caps);
  EXPECT_EQ(logs.with_message("awaiting the peer's candidates: ignoring an unexpected control message").size(), 1u);
  EXPECT_TRUE(logs.with_message("peer-wifi election for the offer set").empty()) << "no election once LAN confirmed";
  const auto sent = run.wire->sent_lines();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], line_of(control::Candidates{run.key, {{"lan-host", "10.0.0.2:53318"}}}));
}

// A caller that ran the exchange over a seal of its own hands the anchor as
// it was opened too: the mirror starts from that wire, which the caller
// seals whole, so no line goes through two seals.
TEST(SendPathExchange, TheLanMirrorStartsFromTheAnchorAsOpened) {
  SendRun run;
  auto [raw, raw_far] = test::make_control_pipe(run.rig.ctx.get_executor(), {.lan = true}, {.lan = true});
  auto [lan_wire, lan_far] = test::make_control_pipe(run.rig.ctx.get_executor(), {.lan = true}, {.lan = true});
  run.input.anchor = raw;
  run.input.anchor_class = ControlWireKind::Lan;  // a tie of kinds keeps the anchor active
  run.prober->confirm = ConfirmedLanWire{*parse_socket_addr("10.0.0.7:53317"), lan_wire};
  run.receiver_candidates({{"lan-host", "10.0.0.7:53319"}});
  auto out = run.start();
  ASSERT_TRUE(out->has_value() && **out) << (**out).error().display();
  const auto mirror = (***out).lan->mirror;
  // The count would be two with either anchor, so it can't tell which one was taken. The Pause
  // sent next does: it must land on `raw`, not on the exchange's wire or the new LAN wire.
  ASSERT_EQ(mirror->wire_count(), 2u);
  auto sent = run.rig.start(mirror->send(ControlMessage(control::Pause{run.key})));
  ASSERT_TRUE(sent->has_value() && **sent);
  EXPECT_EQ(raw->sent_lines(), std::vector<std::string>{line_of(control::Pause{run.key})});
  EXPECT_EQ(run.wire->sent_lines().size(), 1u) << "the exchange's wire carried the candidates alone";
  EXPECT_TRUE(lan_wire->sent_lines().empty());
}

TEST(SendPathExchange, SilentReceiverFailsAfterFifteenSecondsEvenWithOtherLines) {
  SendRun run;
  auto out = run.start();
  // The last Pause comes at 13 s and the send must still fail at 15 s. If each line restarted the
  // limit, the end would move to 28 s.
  for (int i = 0; i < 14; ++i) {
    run.receiver_says(control::Pause{run.key});
    run.rig.run_for(1s);
  }
  EXPECT_FALSE(out->has_value());
  run.rig.run_for(1s);
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((**out).error(), PnError::transport("peer did not return candidates within 15s (peer gone?)"));
}

// A receiver that turns the session away before its candidates: the send
// ends at once with its reason, not after the exchange's 15 s (a refusal of
// another session on the wire is not this one's).
TEST(SendPathExchange, AReceiversRefusalEndsTheExchangeWithItsReason) {
  SendRun run;
  auto out = run.start();
  // Thirty-two letters form a well-shaped session id that isn't this run's, so the refusal is
  // passed over because of its id and not because it is malformed.
  run.receiver_says(control::SessionAck{std::string(32, 'e'), "", "", false, "", "",
                                        control::SessionReject{"too-many-sessions", std::nullopt}});
  run.rig.run_for(1s);
  EXPECT_FALSE(out->has_value());
  run.receiver_says(control::SessionAck{run.key, "", "", false, "", "",
                                        control::SessionReject{"too-many-sessions", std::nullopt}});
  run.rig.run_for(1s);
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((**out).error(), PnError::protocol("the receiver refused the session (too-many-sessions)"));
}

// The first switch forces WebRTC and the second the relay. Either one without a server-p2p offer
// from the peer fails with a message naming its own variable, rather than falling back to another
// lane. An unknown peer is an outcome of its own kind, not an error.
TEST(SendPathExchange, ForcedPathsAndAnUnknownPeer) {
  struct Case {
    const char* name;
    ForceSwitches force;
    bool peer_offers_p2p;
    bool unknown_peer;
    std::optional<SendPathOutcome::Kind> kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"webrtc forced, both offer server-p2p", {true, false}, true, false, SendPathOutcome::Kind::Mirror, ""},
      {"webrtc forced, no server-p2p", {true, false}, false, false, std::nullopt,
       "PN_FORCE_WEBRTC set but server-p2p path unavailable (no reflexive candidate — is STUN reachable?)"},
      {"relay forced, no server-p2p", {false, true}, false, false, std::nullopt,
       "PN_FORCE_RELAY set but server-p2p/relay path unavailable (no server-p2p rung — set PN_WEBRTC_TURN + "
       "PN_WEBRTC_TURN_USER/PASS, and ensure both peers offer server-p2p)"},
      {"unknown peer", {false, false}, false, true, SendPathOutcome::Kind::UnknownPeer, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendRun run;
    // Following from the start gives the check for empty `steps` its meaning: a guided step would
    // have been seen.
    run.follow();
    run.input.force = c.force;
    run.input.webrtc_candidate = control::Candidate{"server-p2p", "local"};
    if (c.unknown_peer) {
      run.receiver_says(control::UnknownPeer{run.key});
    } else {
      std::vector<control::Candidate> theirs = {{"lan-host", "10.0.0.7:53318"}};
      if (c.peer_offers_p2p) theirs.push_back({"server-p2p", "x"});
      run.receiver_candidates(theirs);
    }
    auto out = run.start();
    ASSERT_TRUE(out->has_value());
    if (c.kind) {
      ASSERT_TRUE(**out) << (**out).error().display();
      EXPECT_EQ((**out)->kind, *c.kind);
    } else {
      ASSERT_FALSE(**out);
      EXPECT_EQ((**out).error(), PnError::transport(c.error));
    }
    // The condition reads as (webrtc or unknown peer) ? 0 : 1. A forced relay is therefore
    // expected to probe the LAN once, and here that probe fails.
    EXPECT_EQ(run.prober->runs, c.force.webrtc || c.unknown_peer ? 0 : 1) << "forced WebRTC dials no LAN candidate";
    EXPECT_TRUE(run.steps.empty()) << "no guided step on these paths";
  }
}

TEST(SendPathExchange, NoLaneLeftNamesTheProbeFailure) {
  struct Case {
    PnError probe_error;
    PnError expected;
  };
  // A transport error from the probe gets the prefix "no local data path: ", while a protocol
  // error comes back word for word with its kind kept.
  for (const auto& c : {Case{PnError::transport("probe candidate 10.0.0.9:53318: timed out"),
                             PnError::transport("no local data path: probe candidate 10.0.0.9:53318: timed out")},
                        Case{PnError::protocol("bad LAN candidate 'x'"), PnError::protocol("bad LAN candidate 'x'")}}) {
    SendRun run;
    run.prober->error = c.probe_error;
    run.receiver_candidates({{"lan-host", "x"}});
    auto out = run.start();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ((**out).error(), c.expected);
  }
}

// A peer Wi-Fi adapter and formation service that form a group at once.
struct FakeAdapter final : test::FakePeerWifiPort {
  PeerWifiCaps status() override { return PeerWifiCaps{.can_host_ap = true}; }
};

// Records the calls made to it in order, so a test can compare the whole sequence of a formation.
// `ctx` starts as null and must be set before probe_group_peer, which builds a pipe on its
// executor.
struct FakeFormation final : DirectLinkFormation {
  asio::io_context* ctx = nullptr;
  std::vector<std::string> calls;
  bool probe_answers = true;
  Status begin_formation(const std::string&, const control::PeerWifiCapsAdv&, const control::PeerWifiCapsAdv&) override {
    calls.push_back("begin");
    return {};
  }
  void start_attempt(const std::string&, peer_wifi::ElectedLane role) override {
    calls.push_back("attempt " + std::string(peer_wifi::elected_lane_text(role)));
  }
  asio::awaitable<Result<PeerAddr>> host(const std::string&, ControlTransportHandle) override {
    calls.push_back("host");
    co_return *parse_socket_addr("192.168.49.2:0");
  }
  asio::awaitable<Result<PeerAddr>> join(const std::string&, ControlTransportHandle) override {
    calls.push_back("join");
    co_return *parse_socket_addr("192.168.49.1:0");
  }
  bool has_awdl_bridge() override { return false; }
  asio::awaitable<Result<PeerAddr>> adopt_awdl(const std::string&) override { co_return fail(PnError::transport("x")); }
  void record_unbridged_awdl(const std::string&) override { calls.push_back("unbridged"); }
  asio::awaitable<std::optional<ControlTransportHandle>> probe_group_peer(PeerAddr addr) override {
    calls.push_back("probe " + socket_addr_text(addr));
    // An empty optional stands for a peer that joined no conversation on the group's subnet; it is
    // not an error in itself, and the caller must turn it into one.
    if (!probe_answers) co_return std::nullopt;
    auto [near, far] = test::make_control_pipe(ctx->get_executor(), {.lan = true}, {.lan = true});
    ends.push_back(far);
    co_return ControlTransportHandle(near);
  }
  void finish_formation(const std::string&, bool formed) override { calls.push_back(formed ? "formed" : "failed"); }
  std::shared_ptr<void> take_group_hold(const std::string&) override { return std::make_shared<int>(1); }
  asio::awaitable<void> send_failed_notice(const std::string&, ControlTransportHandle) override {
    calls.push_back("notice failed");
    co_return;
  }
  std::vector<std::shared_ptr<test::ControlPipeEnd>> ends;
};

// The adapter slot is shared by the whole process. The destructor clears it even when a failed
// ASSERT leaves the test early, so the next test doesn't inherit an adapter.
struct AdapterInstalled {
  explicit AdapterInstalled(bool on) {
    if (on) platform::peer_wifi::set_adapter(std::make_shared<FakeAdapter>());
  }
  ~AdapterInstalled() { platform::peer_wifi::set_adapter(nullptr); }
};

// Consent is given without any wait, so the seconds a test counts belong to the path choice alone.
asio::awaitable<bool> granted(std::string, peer_wifi::ElectedLane) { co_return true; }

// Local can host, the peer can join: the election gives Host.
void with_peer_wifi(SendRun& run, const std::shared_ptr<FakeFormation>& formation) {
  // The formation keeps a pointer into `run`, so the run must outlive any use of the formation.
  formation->ctx = &run.rig.ctx;
  PeerWifiContext ctx;
  // Longer than eight characters on purpose of the check below: the error for an impossible link
  // names the device by its first eight only.
  ctx.peer_device_id = "bbbbbbbbbbbbbbbbbbbb";
  ctx.local_device_id = "aaaa";
  ctx.service = formation;
  ctx.local_caps = [] {
    control::PeerWifiCapsAdv c;
    c.can_host_ap = true;
    return c;
  };
  ctx.await_consent = &granted;
  run.input.peer_wifi = ctx;
  run.input.webrtc_candidate = control::Candidate{"server-p2p", "local"};
  control::PeerWifiCapsAdv theirs;
  theirs.can_join_ap = true;
  // The capabilities go ahead of the candidates, as adverts that arrive before the candidates are
  // kept for the election.
  run.receiver_says(theirs);
  run.receiver_candidates({{"lan-host", "10.0.0.7:53318"}, {"server-p2p", "x"}});
}

TEST(SendPathPick, UnansweredPathChoiceTakesTheRankedDefaultAndFormsTheDirectLink) {
  for (const bool adapter : {true, false}) {
    SCOPED_TRACE(adapter ? "with an adapter" : "without an adapter");
    AdapterInstalled installed(adapter);
    SendRun run;
    run.follow();
    auto formation = std::make_shared<FakeFormation>();
    with_peer_wifi(run, formation);
    test::LogCapture logs;
    auto out = run.start();
    // Both questions are out before any time passes. The LAN isn't among them because the fake
    // prober confirmed nothing.
    ASSERT_EQ(run.steps.size(), 2u);
    EXPECT_EQ(run.steps[0].lane, Lane::PeerWifi);
    EXPECT_EQ(run.steps[0].action, GuidedAction::Host);
    EXPECT_EQ(run.steps[1].lane, Lane::ServerP2p);
    EXPECT_EQ(run.steps[1].action, GuidedAction::ConsentInternet);
    // The choice stays open for 30 s: nothing at 29 s, the ranked default at 30 s. Peer Wi-Fi
    // ranks before server-p2p, so it is the lane tried.
    run.rig.run_for(29s);
    EXPECT_FALSE(out->has_value());
    run.rig.run_for(1s);
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(logs.with_message("nobody answered the path choice — proceeding on the ranked default").size(), 1u);
    if (adapter) {
      ASSERT_TRUE(**out) << (**out).error().display();
      ASSERT_TRUE((**out)->direct_link);
      EXPECT_EQ(socket_addr_text((**out)->direct_link->data_addr), "192.168.49.2:53317");
      EXPECT_EQ((**out)->direct_link->mirror->wire_count(), 2u);
      // The order is part of the check: the formation is marked as formed only after the peer has
      // answered the probe on the group's subnet.
      EXPECT_EQ(formation->calls, (std::vector<std::string>{"begin", "attempt host-ap", "host",
                                                            "probe 192.168.49.2:53317", "formed"}));
      EXPECT_NE(run.wire->sent_lines().back().find(R"("type":"peer-wifi-caps")"), std::string::npos);
    } else {
      // Both sides offer server-p2p here, yet the send ends with the Wi-Fi error. An unanswered
      // choice doesn't slide on to the internet lane.
      EXPECT_EQ((**out).error(),
                PnError::transport("direct wi-fi link not formed: no direct Wi-Fi link is possible with device "
                                   "bbbbbbbb (capabilities)"));
      EXPECT_TRUE(formation->calls.empty());
    }
  }
}

TEST(SendPathPick, AGroupThatNeverConfirmsFailsAndTellsTheReceiver) {
  AdapterInstalled installed(true);
  SendRun run;
  auto formation = std::make_shared<FakeFormation>();
  formation->probe_answers = false;
  with_peer_wifi(run, formation);
  // Nobody follows: the path choice goes unanswered and peer-wifi, which
  // ranks before server-p2p, is the lane formed.
  auto out = run.start();
  run.rig.run_for(30s);
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((**out).error(),
            PnError::transport("direct wi-fi link not formed: peer wi-fi group formed but the peer did not confirm on "
                               "group subnet: the sending half returned no confirmed path"));
  // The notice has to be the last call, so the receiver is told once the attempt is over and isn't
  // left waiting on the group.
  EXPECT_EQ(formation->calls.back(), "notice failed");
}

TEST(SendPathPick, ServerP2pAloneWithoutConsentEndsTheSend) {
  SendRun run;
  run.follow();
  run.input.webrtc_candidate = control::Candidate{"server-p2p", "local"};
  run.receiver_candidates({{"server-p2p", "x"}});
  test::LogCapture logs;
  auto out = run.start();
  ASSERT_EQ(run.steps.size(), 1u);
  EXPECT_EQ(run.steps[0].action, GuidedAction::ConsentInternet);
  // The same 30 s of silence that lets a direct link go ahead ends the send here: the internet
  // lane needs a yes, and no answer counts as no.
  run.rig.run_for(30s);
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((**out).error(), PnError::transport("no consent to send over the internet for this transfer"));
  EXPECT_EQ(logs.with_message("nobody answered the internet-consent question — the send does not start on it").size(),
            1u);
}

TEST(SendPathPick, TheReceiversAnswerToThePick) {
  struct Case {
    const char* name;
    std::vector<ControlMessage> replies;
    std::chrono::seconds ends_after;
    std::optional<PnError> error;  // else Confirmed over the LAN
    std::uint64_t declines;
  };
  const std::string k = "KEY";  // replaced per run
  // `ends_after` is virtual time from the start, and 0 s means the reply settles it at once. A
  // hold extends the wait to 120 s. A counter-offer puts the question to the local side for 30 s,
  // and silence there fails as declined by Local, without adding to the decline counter.
  const std::vector<Case> cases = {
      {"accepted", {control::PathSwitch{k, "lan-direct", "user-choice", 1, {}, std::nullopt}}, 0s, std::nullopt, 0},
      {"transfer declined",
       {control::PathHold{k}, control::PathSwitch{k, "lan-direct", "transfer-declined", 1, {}, std::nullopt}},
       0s,
       PnError::transport("the transfer was declined: Peer"),
       1},
      {"hold then silence", {control::PathHold{k}}, 120s,
       PnError(ErrorKind::PathDecisionTimedOut, "the peer never answered which path to take within 120s"), 0},
      {"counter-offer nobody confirms",
       {control::PathSwitch{k, "server-p2p", "user-choice", 1, {}, std::nullopt}},
       30s,
       PnError::transport("the transfer was declined: Local"),
       0},
      {"another session's switch is skipped",
       {control::PathSwitch{"00", "server-p2p", "user-choice", 1, {}, std::nullopt},
        control::PathSwitch{k, "lan-direct", "user-choice", 1, {}, std::nullopt}},
       0s,
       std::nullopt,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendRun run(/*sealed=*/true);
    run.follow();
    auto [lan_wire, lan_far] = test::make_control_pipe(run.rig.ctx.get_executor(), {.lan = true}, {.lan = true});
    run.prober->confirm = ConfirmedLanWire{*parse_socket_addr("10.0.0.7:53317"), lan_wire};
    run.input.webrtc_candidate = control::Candidate{"server-p2p", "local"};
    run.receiver_candidates({{"lan-host", "10.0.0.7:53318"}, {"server-p2p", "x"}});
    // Taken by value because the table is const and the placeholder id must be swapped for this
    // run's random key. A switch with the id "00" is left alone, which makes it another session's.
    for (auto reply : c.replies) {
      if (auto* sw = reply.get_if<control::PathSwitch>(); sw && sw->session_id == k) sw->session_id = run.key;
      if (auto* h = reply.get_if<control::PathHold>()) h->session_id = run.key;
      run.receiver_says(reply);
    }
    // The offered lanes are set before the pick, and the pick before the start, so the send finds
    // its answer ready and doesn't spend 30 s on the local question.
    run.negotiations->set_offered_lanes(run.key, {Lane::LanDirect, Lane::ServerP2p});
    ASSERT_TRUE(run.negotiations->choose_path(run.key, Lane::LanDirect, false));
    // Read before start(), since a reply already queued can be counted while start() settles.
    const auto declines = obs::metrics::value(metric::kGuidanceDeclines);
    auto out = run.start();
    if (c.ends_after > 0s) {
      run.rig.run_for(c.ends_after - 1s);
      EXPECT_FALSE(out->has_value()) << "not before the limit";
      run.rig.run_for(1s);
    }
    ASSERT_TRUE(out->has_value());
    if (c.error) {
      ASSERT_FALSE(**out);
      EXPECT_EQ((**out).error(), *c.error);
    } else {
      ASSERT_TRUE(**out) << (**out).error().display();
      EXPECT_TRUE((**out)->lan);
    }
    EXPECT_EQ(obs::metrics::value(metric::kGuidanceDeclines) - declines, c.declines);
    const auto sent = run.wire->sent_lines();
    // The first line sent is the candidates and the second the switch that announces the pick. The
    // search text leaves out the session id, which differs from run to run.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_NE(sent[1].find(R"("type":"path-switch")"), std::string::npos) << sent[1];
    EXPECT_NE(sent[1].find(R"("path":"lan-direct","reason":"user-choice","seq":1,"offers":["lan-direct","server-p2p"])"),
              std::string::npos)
        << sent[1];
  }
}

// Same pick in advance as on a sealed wire, but here the sender doesn't announce it or wait for
// the receiver to agree: the send ends at once with the mirror outcome.
TEST(SendPathPick, UnsealedWireSendsNoHoldOrSwitchAndThePickStands) {
  SendRun run;
  run.follow();
  run.input.webrtc_candidate = control::Candidate{"server-p2p", "local"};
  run.receiver_candidates({{"server-p2p", "x"}});
  run.negotiations->set_offered_lanes(run.key, {Lane::ServerP2p});
  ASSERT_TRUE(run.negotiations->choose_path(run.key, Lane::ServerP2p, true));
  auto out = run.start();
  ASSERT_TRUE(out->has_value());
  ASSERT_TRUE(**out) << (**out).error().display();
  EXPECT_EQ((**out)->kind, SendPathOutcome::Kind::Mirror);
  EXPECT_EQ(run.wire->sent_lines().size(), 1u) << "only the candidates";
}

TEST(SendPathForce, EnvironmentSwitches) {
  // Case and surrounding blanks don't matter, so " On " switches it on. Words outside the accepted
  // ones, such as "enabled", leave it off, as does an empty value.
  const std::vector<std::pair<const char*, bool>> cases = {{"1", true},   {" On ", true}, {"YES", true},
                                                           {"true", true}, {"0", false},  {"", false},
                                                           {"enabled", false}};
  for (const auto& [value, on] : cases) {
    ::setenv("PN_FORCE_WEBRTC", value, 1);
    // EXPECT rather than ASSERT lets the loop run to its end after a failure, so the variable,
    // which the whole process shares, is still unset afterwards.
    EXPECT_EQ(ForceSwitches::from_environment().webrtc, on) << value;
  }
  ::unsetenv("PN_FORCE_WEBRTC");
  EXPECT_FALSE(ForceSwitches::from_environment().webrtc);
}

}  // namespace
}  // namespace pn::paths
