/*
 * Drives a QuickShareService against an in-memory network, a recording Bluetooth radio and a clock
 * that the test moves by hand. A code search blocks its caller, so it runs on a std::async thread
 * while the test thread advances the clock; results are read once the future is ready. FakeLan is
 * the service's context: it hands out one shared BeaconAir, puts device beacons on it one at a
 * time, and records who was asked and dialled. QuickShareServiceRig has no Bluetooth plane, while
 * BleRig adds one together with a pairing service.
 */
#include "session/quick_share/quick_share_service.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "wires/lan_discovery/socket.hpp"

#include "domain/sm/peer_transfer.hpp"
#include "platform/net/socket_addr.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/quick_share/code.hpp"
#include "services/quick_share/quick_share.hpp"
#include "support/ble_fakes.hpp"
#include "support/fake_peers.hpp"
#include "wires/ble/frame.hpp"
#include "wires/ble/service.hpp"

namespace pn::quick_share {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// Every field is fixed, so separate calls give equal links. Tests rely on this when the digits
// derived from one call must match the offer written from another.
QuickShareQr showing_qr() {
  QuickShareQr qr;
  qr.ek.fill(0x11);
  qr.dk.fill(0x22);
  qr.fp.fill(0x33);
  qr.n.fill(0x44);
  qr.exp = 1'750'000'180'000;
  qr.addresses = {"10.9.9.9:4000"};  // the link's own address is not the one dialled
  qr.name = "laptop";
  qr.device_type = "desktop";
  return qr;
}

// The quick-share port as the devices' beacons reach it: each datagram is
// read once, and a read waits its slice of the clock when none is there.
class BeaconAir final : public lan_discovery::DiscoveryTransport {
 public:
  explicit BeaconAir(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  void carry(const std::string& text, const std::string& ip) {
    lan_discovery::Datagram d;
    d.bytes.assign(text.begin(), text.end());
    d.from = boost::asio::ip::udp::endpoint(make_address(ip), quick_lan::kQuickBeaconPort);
    std::lock_guard l(m_);
    air_.push_back(std::move(d));
  }
  Status send_multicast(std::span<const std::uint8_t> bytes) override {
    std::lock_guard l(m_);
    // Kept for sent_texts() and not looped back to air_, so a service never hears its own beacon
    // here.
    sent.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  Status send_unicast(std::span<const std::uint8_t>, const boost::asio::ip::address&) override { return {}; }
  boost::asio::awaitable<Result<std::optional<lan_discovery::Datagram>>> recv_timeout(
      std::chrono::milliseconds timeout) override {
    // A waiting datagram is returned without touching the clock. Otherwise the read sleeps the
    // whole timeout and looks once more, so one carried in meanwhile is seen only after the clock
    // has moved; an empty optional then means the slice passed in silence.
    if (auto d = next()) co_return d;
    if (!co_await clock_->sleep_for(timeout)) co_return fail(ErrorKind::Transport, "the runtime stopped");
    co_return next();
  }
  Status recreate() override { return {}; }
  // Returns copies made under the lock, because a beacon may be sending on the runtime's thread
  // while the test polls.
  std::vector<std::string> sent_texts() {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (const auto& b : sent) out.emplace_back(b.begin(), b.end());
    return out;
  }

 private:
  std::optional<lan_discovery::Datagram> next() {
    std::lock_guard l(m_);
    if (air_.empty()) return std::nullopt;
    // Oldest first, and removed as it is read, so one carried beacon leads to one sighting.
    auto d = std::move(air_.front());
    air_.erase(air_.begin());
    return d;
  }
  std::shared_ptr<Clock> clock_;
  std::mutex m_;
  std::vector<lan_discovery::Datagram> air_;
  std::vector<std::vector<std::uint8_t>> sent;
};

// A LAN of beacons: each listed address answers the code with its line once
// its beacon is heard, one after another.
class FakeLan final : public QuickShareContext {
 public:
  // Whose each BLE link is.
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  struct Device {
    std::string ip;
    std::string answer;
  };
  void idle_sweep() override { ++sweeps; }
  Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> open_discovery_socket(std::uint16_t port) override {
    // A refused port leaves opened untouched and puts no beacon on the air.
    if (!can_listen) return fail(ErrorKind::Transport, "port in use");
    EXPECT_EQ(port, quick_lan::kQuickBeaconPort);
    ++opened;
    // The first device's beacon is queued before the transport is returned, so the first read
    // finds it without waiting. With no devices listed this does nothing.
    hear_next();
    // The same object is handed out at each open. The tests use that to detect release: a
    // use_count of 1 means FakeLan is the last holder.
    return air;
  }
  Result<std::string> ask_code(const tcp::endpoint& addr, const std::string& code) override {
    asked.push_back(addr.address().to_string() + " " + code);
    // hear_next() has already moved heard past the device being asked, hence the minus one: after
    // the first beacon heard is 1 and the answer is devices[0]. It must be read before the next
    // hear_next() moves the index again. Asking before any beacon was heard would wrap the index,
    // and at() would throw.
    std::string answer = devices.at(heard - 1).answer;
    hear_next();
    return answer;
  }
  std::optional<tcp::endpoint> lan_addr() override { return std::nullopt; }
  std::optional<pairing::LocalIdentity> local_identity() override { return std::nullopt; }
  // The sender prepared for a checked link is dialled at its address.
  void dial(pairing::SendingSession, tcp::endpoint target) override {
    begun.push_back({platform::net::socket_addr_text(target)});
  }
  void end_running(std::vector<std::string>) override {}
  // The next device's beacon carries the token of the digits searched for.
  void hear_next() {
    // Each device announces the same token, so the token alone cannot tell the right device from
    // the others; the search has to ask each one and check its offer.
    if (heard < devices.size()) air->carry(token_text(rendezvous_token(searched)), devices[heard++].ip);
  }

  std::shared_ptr<wires::ble::BleControlService> ble() override { return ble_service; }
  std::shared_ptr<PairingService> pairing() override { return pairing_service; }
  void supersede() override { ++supersedes; }
  Result<PreparedSender> prepare_sender(const QuickShareQr&, bool) override {
    // The link is ignored and the peer id is constant, so a begin that returns "peer-22" has come
    // through here.
    return PreparedSender{pairing::SendingSession{}, "peer-22"};
  }
  // Needs runtime to be set first, which both rigs do in their constructors.
  void spawn(boost::asio::awaitable<void> task) override { (void)runtime->spawn(std::move(task)); }

  bool can_listen = true;
  std::shared_ptr<wires::ble::BleControlService> ble_service;
  std::shared_ptr<PairingService> pairing_service;
  std::shared_ptr<SafeRuntime> runtime;
  // Atomic, as is sweeps, because tests read it while the service is still at work on another
  // thread. The plain fields below are read after the work that writes them has ended.
  std::atomic<int> supersedes{0};
  std::vector<Device> devices;
  // How many devices have had their beacon carried, and so also the index of the next one.
  std::size_t heard = 0;
  std::string searched;
  int opened = 0;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Must stay below clock: members are initialised in declaration order, and this initialiser
  // reads it.
  std::shared_ptr<BeaconAir> air = std::make_shared<BeaconAir>(clock);
  std::vector<std::string> asked;
  std::vector<std::vector<std::string>> begun;
  std::atomic<int> sweeps{0};
};

struct QuickShareServiceRig {
  std::shared_ptr<FakeLan> lan = std::make_shared<FakeLan>();
  std::shared_ptr<ManualClock> clock = lan->clock;
  // Outlives the service, which stops its sweep when it goes.
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
  // Built without a pairing service, so share() is null here; tests that need a window build their
  // own service or use BleRig.
  QuickShareService service{lan, lan->peers, clock};
  const std::string code = derive_numeric_code(showing_qr().n, showing_qr().ek);
  QuickShareServiceRig() {
    lan->runtime = runtime;
    lan->searched = code;
  }
};

TEST(QuickShareService, TheFirstBeaconWhoseOfferGivesTheDigitsIsBegunAtItsOwnAddress) {
  QuickShareServiceRig rig;
  std::string wrong = rig.code;
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  QuickShareQr other = showing_qr();
  // The digits are derived from n and ek, so a different n makes a well-formed offer whose digits
  // do not match the typed ones. The search must ask this device and still pass it over.
  other.n.fill(0x55);
  rig.lan->devices = {{"192.168.1.7", "not a quick-code line"},
                      {"192.168.1.8", encode_quick_code(QuickCodeOffer{1, write_qr(other)})},
                      {"192.168.1.9", encode_quick_code(QuickCodeOffer{1, write_qr(showing_qr())})}};
  // Between sightings the search waits a step of the clock.
  auto search = std::async(std::launch::async, [&] { return rig.service.begin_from_code(rig.code); });
  // Time moves only while something sleeps on the clock, so steps are not spent before the search
  // is waiting. The search gives up after 20 s, which is 80 steps of 250 ms, and all three devices
  // must be asked within that.
  for (int i = 0; i < 10'000 && search.wait_for(1ms) == std::future_status::timeout; ++i)
    if (rig.clock->sleepers() > 0) rig.clock->advance(250ms);
  auto begun = search.get();
  ASSERT_TRUE(begun) << begun.error().display();
  EXPECT_EQ(*begun, "peer-22");
  EXPECT_EQ(rig.lan->asked, (std::vector<std::string>{"192.168.1.7 " + rig.code, "192.168.1.8 " + rig.code,
                                                      "192.168.1.9 " + rig.code}));
  EXPECT_EQ(rig.lan->begun, (std::vector<std::vector<std::string>>{{"192.168.1.9:53318"}}));
  // The listener lets go of the port once its read ends.
  for (int i = 0; i < 5000 && rig.lan->air.use_count() > 1; ++i) {
    // The listener may still be asleep inside recv_timeout when the search returns. Moving the
    // clock ends that read, after which it can drop its reference to the transport.
    rig.clock->advance(500ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(rig.lan->air.use_count(), 1);
}

// The address a link is begun at reads back as the beacon's sender on the
// pairing port, an IPv6 one in brackets.
TEST(QuickShareService, TheBegunAddressIsTheBeaconsOwnInHostPortForm) {
  const struct {
    std::string ip;
    std::string begun;
  } cases[] = {
      {"192.168.1.9", "192.168.1.9:53318"},
      {"fd00::9", "[fd00::9]:53318"},
      {"fe80::1:9", "[fe80::1:9]:53318"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    QuickShareServiceRig rig;
    rig.lan->devices = {{c.ip, encode_quick_code(QuickCodeOffer{1, write_qr(showing_qr())})}};
    auto search = std::async(std::launch::async, [&] { return rig.service.begin_from_code(rig.code); });
    for (int i = 0; i < 60'000 && search.wait_for(1ms) == std::future_status::timeout; ++i)
      if (rig.clock->sleepers() > 0) rig.clock->advance(250ms);
    auto begun = search.get();
    ASSERT_TRUE(begun) << begun.error().display();
    ASSERT_EQ(rig.lan->begun, (std::vector<std::vector<std::string>>{{c.begun}}));
    // Reading the text back shows why the brackets matter: without them, the port in
    // fe80::1:9:53318 could be taken for one more group of the address.
    const auto back = platform::net::parse_socket_addr(c.begun);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, tcp::endpoint(make_address(c.ip), 53318));
  }
}

TEST(QuickShareService, WithNoAnswerTheSearchEndsAfterTwentySeconds) {
  // Failing to open the port must not end the search early: both runs last the full 20 s and give
  // the same error.
  for (bool can_listen : {true, false}) {
    SCOPED_TRACE(can_listen);
    QuickShareServiceRig rig;
    rig.lan->can_listen = can_listen;
    auto search = std::async(std::launch::async, [&] { return rig.service.begin_from_code(rig.code); });
    // The clock must not move before the search is asleep, or the deadline would be counted from a
    // later start and the 1 ms margin below would mean nothing.
    rig.clock->wait_for_sleepers(1);  // its deadline is set
    rig.clock->advance(19'999ms);
    // A real wait of 100 ms gives the search thread time to finish wrongly at 19,999 ms; the last
    // millisecond then brings it to exactly 20,000.
    EXPECT_EQ(search.wait_for(100ms), std::future_status::timeout);
    rig.clock->advance(1ms);
    auto r = search.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Transport);
    EXPECT_NE(r.error().message().find("no device answered that quick-share code"), std::string::npos);
    EXPECT_TRUE(rig.lan->begun.empty());
  }
}

// The Bluetooth lane over the BLE control wire on a recording radio, with
// the pairing service quick share hangs on.
struct BleRig {
  std::shared_ptr<FakeLan> lan = std::make_shared<FakeLan>();
  std::shared_ptr<ManualClock> clock = lan->clock;
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  std::shared_ptr<wires::ble::BleControlService> ble =
      test::make_ble(std::make_shared<test::FakeBleHost>(), runtime, clock);
  std::shared_ptr<PairingService> pairing =
      std::make_shared<PairingService>(clock, std::make_shared<sm::PeerTransferTable>(clock));
  QuickShareService service{lan, lan->peers, clock, pairing};
  const std::string code = derive_numeric_code(showing_qr().n, showing_qr().ek);

  // The context must hold the BLE and pairing services before a test starts a search, since the
  // service reaches them through it.
  BleRig() {
    lan->ble_service = ble;
    lan->pairing_service = pairing;
    lan->runtime = runtime;
    ble->set_radio(radio);
    const std::size_t before = clock->sleepers();
    EXPECT_TRUE(ble->start_plane("everyone"));
    // Starting the plane leaves a task asleep on the clock. Waiting for it here keeps it from
    // arriving later, when a test compares sleeper counts to learn that its own task has gone to
    // sleep.
    clock->wait_for_sleepers(before + 1);
  }
  ~BleRig() { ble->async_stop(); }
  void sight(const std::string& address) {
    const auto token = rendezvous_token(code);
    // The sighting carries the raw bytes of the token for this rig's digits, which is what an
    // armed target is matched against.
    ble->on_sighting(address, std::vector<std::uint8_t>(token.begin(), token.end()), -50);
  }
  std::size_t dials(const std::string& address) {
    const auto calls = radio->calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "connect " + address));
  }
  // Sights the code's token until the target dials it.
  bool sighted_and_dialled(const std::string& address) {
    // The target is armed on the search's thread at a moment the test cannot see, and a sighting
    // before that dials nothing. Sightings are therefore repeated, 1 ms apart, until a connect is
    // recorded or 5000 tries have passed.
    for (int i = 0; i < 5000; ++i) {
      sight(address);
      if (dials(address) > 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

TEST(QuickShareService, TheBluetoothLanesAnswerEndsTheSearchAndItsTargetAndPendingCodeGoWhateverEndedIt) {
  struct Case {
    std::string name;
    // What happens once the typed code's target dialled the sighted device;
    // nothing: no device is sighted.
    std::function<void(BleRig&)> after_dial;
    // Passed to log_scan_state() before the search. It changes only the wording of the timeout
    // error, which then names the missing scan instead of advising to check the digits.
    bool scan_up;
    std::string want;  // the start of the error's message
  };
  const std::string silent =
      "transport error: no device answered that quick-share code — check the digits, and that the other device is "
      "still showing them on the same network or in Bluetooth range";
  const std::vector<Case> cases = {
      {"the dial fails", [](BleRig& r) { r.service.rendezvous()->dial_failed("AA"); }, true,
       "transport error: BLE dial failed before the handshake started"},
      {"the link goes before the code is asked",
       [](BleRig& r) {
         EXPECT_FALSE(r.service.rendezvous()->claim_pending_code("BB", "conn-b")) << "only the dialled address";
         // The claim succeeds, but nothing keeps its result and no offer follows, so the search
         // ends with the closed-link error without the 20 s having to run out.
         EXPECT_TRUE(r.service.rendezvous()->claim_pending_code("AA", "conn-a"));
       },
       true, "transport error: the quick-share link closed before the code could be resolved"},
      {"no device within 20 s", nullptr, true, silent},
      {"no device within 20 s, the scan down", nullptr, false,
       "transport error: no device answered that quick-share code — this device is not scanning for Bluetooth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleRig rig;
    rig.ble->log_scan_state(c.scan_up);
    auto search = std::async(std::launch::async, [&] { return rig.service.begin_from_code(rig.code); });
    if (c.after_dial) {
      ASSERT_TRUE(rig.sighted_and_dialled("AA"));
      // Several sightings may have been delivered by now, yet the count stays at one.
      EXPECT_EQ(rig.lan->supersedes, 1) << "a sighting supersedes the quick shares before it";
      c.after_dial(rig);
    }
    // The search may not be asleep yet when time moves: it moves until the search ends.
    for (int i = 0; i < 5000 && search.wait_for(10ms) == std::future_status::timeout; ++i) rig.clock->advance(250ms);
    auto r = search.get();
    ASSERT_FALSE(r);
    // Compares just the start, so a case may give a shortened message. display() puts the error
    // kind in front, which is why each expected text begins with "transport error: ".
    EXPECT_EQ(r.error().display().substr(0, c.want.size()), c.want);
    // Nothing waits for the address, and the token dials nothing any more.
    EXPECT_FALSE(rig.service.rendezvous()->claim_pending_code("AA", "conn-a"));
    // Counted before and after, so the check is that this sighting adds no dial, whichever way the
    // search ended.
    const std::size_t before = rig.dials("CC");
    rig.sight("CC");
    EXPECT_EQ(rig.dials("CC"), before);
  }
}

// The showing side's answer on a link the seeker dialled: the window's link
// goes back to the digits it shows, and the seeker's next line is awaited
// for 10 s at most.
TEST(QuickShareService, AnAnsweredCodeWaitsTenSecondsForTheSeekersNextLine) {
  struct Case {
    std::string name;
    // Empty means the rig's own digits, which do not exist until the rig is built inside the loop.
    std::string digits;
    // What the seeker does once the answer is out; the line the answer returns.
    std::function<void(BleRig&, JoinHandle<std::optional<std::string>>&)> then;
    std::optional<std::string> want;
    // False when the digits do not match the window: then nothing may be written and the step in
    // then, which is null, is not called.
    bool answered = true;
  };
  const std::string hello = R"({"type":"nearby-pair-hello","mode":"quick-send"})";
  const auto say = [](BleRig& r, const std::string& line) {
    // ASSERT_TRUE returns from the enclosing function, here the lambda, so a refused frame ends
    // the saying of the line but not the test; the final comparison with want still runs.
    for (const auto& f : wires::ble::build_frames(7, line, 182)) ASSERT_TRUE(r.ble->on_frame("SEEKER", f));
  };
  const std::vector<Case> cases = {
      {"the hello just inside the limit", "",
       [&](BleRig& r, auto&) {
         // One millisecond short of the 10 s limit, so the line must still be accepted.
         r.clock->advance(9'999ms);
         say(r, hello);
       },
       hello},
      {"silence", "",
       [](BleRig& r, auto& answer) {
         r.clock->advance(9'999ms);
         // Real time for the runtime's worker to finish the answer if it wrongly took 9,999 ms as
         // the limit. Without the pause the check could pass just because the worker had not run
         // yet.
         std::this_thread::sleep_for(20ms);
         EXPECT_FALSE(answer.is_finished()) << "the link is still waited on";
         r.clock->advance(1ms);
       },
       std::nullopt},
      {"the link ends", "", [](BleRig& r, auto&) { r.ble->on_link_lost("SEEKER"); }, std::nullopt},
      {"other digits", "000000", nullptr, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleRig rig;
    QuickWindow window;
    window.code = rig.code;
    window.payload = write_qr(showing_qr());
    window.expiry_ms = rig.clock->unix_now_ms() + kWindowLifetimeMs;
    // The window must be armed before the request is answered: its code is what the asked digits
    // are compared with, and its payload is what the offer carries.
    rig.service.share()->arm(window);
    // The seeker's link, with nothing else reading it.
    rig.ble->handle_link_event("SEEKER", "SEEKER", true, 185);
    auto raw = rig.ble->raw_conn("SEEKER");
    ASSERT_TRUE(raw);
    // Drops whatever the radio recorded while the link came up, so the frames read below belong to
    // the answer alone.
    rig.radio->clear();
    const std::string digits = c.digits.empty() ? rig.code : c.digits;
    // Taken before the spawn, so that a higher count shows the answer has sent its offer and begun
    // its timed wait. Advancing the clock earlier would use up part of the 10 s before the limit
    // was set.
    const std::size_t sleepers = rig.clock->sleepers();
    auto answered = rig.runtime->spawn(rig.service.rendezvous()->answer_code_request(
        "SEEKER", raw, encode_quick_code(QuickCodeRequest{1, digits})));
    if (c.answered) {
      // Its limit is set once the offer is out (or it ended without one).
      for (int i = 0; i < 5000 && rig.clock->sleepers() <= sleepers && !answered.is_finished(); ++i)
        std::this_thread::sleep_for(1ms);
      // The offer may be split over several frames. Each is fed in turn and a line is kept once it
      // is whole; the comparison then demands exactly one line, the offer with the window's
      // payload.
      wires::ble::Reassembly seen;
      std::vector<std::string> written;
      for (const auto& f : rig.radio->frames_to("SEEKER"))
        if (auto l = seen.feed(f); l && *l) written.push_back(**l);
      EXPECT_EQ(written, std::vector<std::string>{encode_quick_code(QuickCodeOffer{1, window.payload})});
      c.then(rig, answered);
    }
    // Two layers of optional: the outer one says the task ran to its end, the inner one is the
    // seeker's line, empty on silence, a lost link or wrong digits.
    auto next = answered.wait();
    ASSERT_TRUE(next.has_value()) << "the answer ran to its end";
    EXPECT_EQ(*next, c.want);
    // Wrong digits are met with silence, not with an error line.
    if (!c.answered) EXPECT_TRUE(rig.radio->frames_to("SEEKER").empty());
  }
}

TEST(QuickShareService, WithoutARunningBluetoothPlaneNoTargetIsArmedAndTheScannedLinkIsRefused) {
  // ble_service stays null in this rig, so each call below meets a context with no Bluetooth
  // plane. They must return a refusal, and scan_down() must not report the absent plane as a scan
  // that is down.
  QuickShareServiceRig rig;
  auto reply = std::make_shared<QuickCodeReply>();
  auto armed = rig.service.rendezvous()->arm_code(rig.code, reply);
  ASSERT_FALSE(armed);
  EXPECT_EQ(armed.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_FALSE(rig.service.rendezvous()->scan_down());
  EXPECT_FALSE(rig.service.rendezvous()->can_advertise());
  EXPECT_FALSE(rig.service.rendezvous()->scan_link_up("pairing-1", "conn-a"));
  EXPECT_FALSE(rig.service.rendezvous()->claim_pending_code("AA", "conn-a"));
}

TEST(QuickShareService, TheWindowsBeaconCarriesItsTokenEveryTwoSecondsUntilTheWindowIsNoLongerArmed) {
  QuickShareServiceRig rig;
  auto pairing = std::make_shared<PairingService>(rig.clock, std::make_shared<sm::PeerTransferTable>(rig.clock));
  // The rig's own service has no share(), so a second one is built on a pairing service over the
  // same LAN and clock.
  QuickShareService service{rig.lan, rig.lan->peers, rig.clock, pairing};
  QuickWindow window;
  window.code = rig.code;
  window.payload = write_qr(showing_qr());
  window.expiry_ms = rig.clock->unix_now_ms() + kWindowLifetimeMs;
  // Arming comes before show_beacon(), because the beacon goes on only as long as the window is
  // armed.
  service.share()->arm(window);
  service.show_beacon(rig.code, rendezvous_token(rig.code), window.expiry_ms);
  const std::string token = token_text(rendezvous_token(rig.code));
  auto sent_after = [&](std::size_t n) {
    for (int i = 0; i < 5000 && rig.lan->air->sent_texts().size() < n; ++i) std::this_thread::sleep_for(1ms);
    return rig.lan->air->sent_texts();
  };
  EXPECT_EQ(sent_after(1), std::vector<std::string>{token});
  // The beacon must be asleep before the clock moves; otherwise the 2 s would pass before its wait
  // began and the second send would not come.
  rig.clock->wait_for_sleepers(1);
  rig.clock->advance(2s);
  EXPECT_EQ(sent_after(2), (std::vector<std::string>{token, token}));
  // Cancelling does not wake the beacon. It notices at its next 2 s step, where it stops without
  // sending, so the count below remains 2.
  service.share()->cancel_armed();
  rig.clock->wait_for_sleepers(1);
  rig.clock->advance(2s);
  for (int i = 0; i < 5000 && rig.lan->air.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rig.lan->air.use_count(), 1) << "the beacon let go of the port";
  EXPECT_EQ(rig.lan->air->sent_texts().size(), 2U);
  // The beacon slot is emptied too, not just the port released.
  EXPECT_FALSE(*service.share()->beacon.lock());

  // Without the port the window is shown with no beacon.
  rig.lan->can_listen = false;
  service.share()->arm(window);
  service.show_beacon(rig.code, rendezvous_token(rig.code), window.expiry_ms);
  EXPECT_FALSE(*service.share()->beacon.lock());
}

// A scanned link is dialled at its first address on a local network; one
// naming none is sought over Bluetooth, refused here without a plane.
TEST(QuickShareService, AScannedLinkIsDialledAtItsFirstLocalAddressOnly) {
  const struct {
    std::vector<std::string> addresses;
    std::vector<std::vector<std::string>> dialled;
  } cases[] = {
      {{"192.168.1.4:53318"}, {{"192.168.1.4:53318"}}},
      {{"8.8.8.8:53318", "not-an-address", "10.0.0.5:53318", "192.168.1.4:53318"}, {{"10.0.0.5:53318"}}},
      {{"8.8.8.8:53318"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses.empty() ? "none" : c.addresses.front());
    QuickShareServiceRig rig;
    QuickShareQr qr = showing_qr();
    // Removes the address set by showing_qr(), which would otherwise be written into the link
    // ahead of the case's own.
    qr.addresses.clear();
    // A link carries each of its addresses as an "a" field; the writer puts only the first.
    std::string link = write_qr(qr);
    for (const auto& a : c.addresses) link += "&a=" + a;
    auto begun = rig.service.begin_from_scan(link);
    EXPECT_EQ(rig.lan->begun, c.dialled);
    // Holds for refused links as well, so superseding does not depend on an address being found.
    EXPECT_EQ(rig.lan->supersedes, 1) << "a begin supersedes the quick shares before it";
    if (c.dialled.empty()) {
      ASSERT_FALSE(begun);
      EXPECT_EQ(begun.error().kind(), ErrorKind::InvalidArgument);
    } else {
      ASSERT_TRUE(begun) << begun.error().display();
      EXPECT_EQ(*begun, "peer-22");
    }
  }
}

TEST(QuickShareService, DigitsThatAreNotSixAreRefusedBeforeAnyListening) {
  QuickShareServiceRig rig;
  // Called directly on the test's thread: nobody moves the clock here, so a search that began
  // waiting would hang the test instead of returning.
  EXPECT_EQ(rig.service.begin_from_code("12345").error(), PnError::invalid_argument("quick-share code must be 6 digits"));
  EXPECT_EQ(rig.lan->opened, 0);
}

TEST(QuickShareService, TheIdleSweepRunsEveryMinuteUntilStopped) {
  QuickShareServiceRig rig;
  rig.service.start(*rig.runtime);
  for (int minute = 1; minute <= 2; ++minute) {
    // The sweep has to be asleep again before each advance, or its next minute would be counted
    // from the later time and the expected sweep would not come.
    rig.clock->wait_for_sleepers(1);
    rig.clock->advance(60s);
    for (int i = 0; i < 5000 && rig.lan->sweeps < minute; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rig.lan->sweeps, minute);
  }
  rig.service.async_stop();
  // The stop is only requested by async_stop(); waiting for it ensures that the sweep has ended
  // before time moves on by two more periods, which would otherwise raise the count to 4.
  rig.service.wait_stopped();
  rig.clock->advance(120s);
  EXPECT_EQ(rig.lan->sweeps, 2);
}

// The pairing service calls up into the quick share the service holds: the
// session reaches the same windows and records through it.
TEST(QuickShareService, BuiltOnAPairingServiceItIsThatServicesQuickShare) {
  auto clock = std::make_shared<ManualClock>();
  auto pairing = std::make_shared<PairingService>(clock, std::make_shared<sm::PeerTransferTable>(clock));
  QuickShareService service{std::make_shared<FakeLan>(), std::make_shared<test::FakePeers>(), clock, pairing};
  ASSERT_TRUE(service.share());
  // Compares pointers: the hooks must be the very object the service holds, not an equal one.
  EXPECT_EQ(pairing->quick_share_hooks(), service.share());
  EXPECT_FALSE(service.share()->armed_window(clock->unix_now_ms()));
  // Without a pairing service there is no share at all, so callers have to expect null.
  EXPECT_FALSE(QuickShareService(std::make_shared<FakeLan>(), std::make_shared<test::FakePeers>(), clock).share());
}

// The search blocks its thread until it ends, and on a runtime with a single worker that would
// hold up the tasks it depends on, so the call aborts the process. The service and code go in as
// coroutine parameters, which live in the coroutine's frame; captures would die with the temporary
// lambda. Waiting on the handle keeps the rig alive meanwhile.
TEST(QuickShareServiceDeathTest, TheCodeSearchRefusesARuntimeWorker) {
  // The rig starts threads, and a plain fork copies only the calling one. This style runs the test
  // binary afresh for the dying process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        QuickShareServiceRig rig;
        auto h = rig.runtime->spawn([](QuickShareService& service, std::string code) -> boost::asio::awaitable<void> {
          (void)service.begin_from_code(code);
          co_return;
        }(rig.service, rig.code));
        h.wait();
      },
      "quick-share code search on a runtime thread");
}

}  // namespace
}  // namespace pn::quick_share
