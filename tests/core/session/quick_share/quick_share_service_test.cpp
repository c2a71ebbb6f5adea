#include "session/quick_share/quick_share_service.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "domain/sm/peer_transfer.hpp"
#include "services/quick_share/code.hpp"

namespace pn::quick_share {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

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

// A LAN of beacons: each listed address answers the code with its line once
// its beacon is heard, one after another.
class FakeLan final : public QuickShareContext {
 public:
  struct Device {
    std::string ip;
    std::string answer;
  };
  void idle_sweep() override { ++sweeps; }
  Result<std::shared_ptr<quick_lan::CodeSeek>> listen_for_beacon(const std::array<std::uint8_t, 8>& token) override {
    if (!can_listen) return fail(ErrorKind::Transport, "port in use");
    seek = std::make_shared<quick_lan::CodeSeek>();
    seek->expected = token_text(token);
    hear_next();
    return seek;
  }
  Result<std::string> ask_code(const tcp::endpoint& addr, const std::string& code) override {
    asked.push_back(addr.address().to_string() + " " + code);
    std::string answer = devices.at(heard - 1).answer;
    hear_next();
    return answer;
  }
  Result<std::string> begin(QuickShareQr qr) override {
    begun.push_back(qr.addresses);
    return std::string("peer-22");
  }
  void hear_next() {
    if (heard < devices.size()) seek->offer(seek->expected, make_address(devices[heard++].ip));
  }

  bool arm_ble_code(const std::string& code, std::shared_ptr<QuickCodeReply> reply) override {
    if (!ble) return false;
    armed_code = code;
    ble_reply = std::move(reply);
    return true;
  }
  void clear_ble_code(const std::string& code) override { cleared.push_back(code); }
  bool ble_scan_down() override { return scan_down; }

  bool can_listen = true;
  bool ble = false;
  bool scan_down = false;
  std::string armed_code;
  std::shared_ptr<QuickCodeReply> ble_reply;
  std::vector<std::string> cleared;
  std::vector<Device> devices;
  std::size_t heard = 0;
  std::shared_ptr<quick_lan::CodeSeek> seek;
  std::vector<std::string> asked;
  std::vector<std::vector<std::string>> begun;
  std::atomic<int> sweeps{0};
};

struct Rig {
  std::shared_ptr<FakeLan> lan = std::make_shared<FakeLan>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Outlives the service, which stops its sweep when it goes.
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
  QuickShareService service{lan, clock};
  const std::string code = derive_numeric_code(showing_qr().n, showing_qr().ek);
};

TEST(QuickShareService, TheFirstBeaconWhoseOfferGivesTheDigitsIsBegunAtItsOwnAddress) {
  Rig rig;
  std::string wrong = rig.code;
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  QuickShareQr other = showing_qr();
  other.n.fill(0x55);
  rig.lan->devices = {{"192.168.1.7", "not a quick-code line"},
                      {"192.168.1.8", encode_quick_code(QuickCodeOffer{1, write_qr(other)})},
                      {"192.168.1.9", encode_quick_code(QuickCodeOffer{1, write_qr(showing_qr())})}};
  // Between sightings the search waits a step of the clock.
  auto search = std::async(std::launch::async, [&] { return rig.service.begin_from_code(rig.code); });
  for (int i = 0; i < 10'000 && search.wait_for(1ms) == std::future_status::timeout; ++i)
    if (rig.clock->sleepers() > 0) rig.clock->advance(250ms);
  auto begun = search.get();
  ASSERT_TRUE(begun) << begun.error().display();
  EXPECT_EQ(*begun, "peer-22");
  EXPECT_EQ(rig.lan->asked, (std::vector<std::string>{"192.168.1.7 " + rig.code, "192.168.1.8 " + rig.code,
                                                      "192.168.1.9 " + rig.code}));
  EXPECT_EQ(rig.lan->begun, (std::vector<std::vector<std::string>>{{"192.168.1.9:53318"}}));
  EXPECT_TRUE(rig.lan->seek->stopped->load());
}

TEST(QuickShareService, WithNoAnswerTheSearchEndsAfterTwentySeconds) {
  for (bool can_listen : {true, false}) {
    SCOPED_TRACE(can_listen);
    Rig rig;
    rig.lan->can_listen = can_listen;
    auto search = std::async(std::launch::async, [&] { return rig.service.begin_from_code(rig.code); });
    rig.clock->wait_for_sleepers(1);  // its deadline is set
    rig.clock->advance(19'999ms);
    EXPECT_EQ(search.wait_for(100ms), std::future_status::timeout);
    rig.clock->advance(1ms);
    auto r = search.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Transport);
    EXPECT_NE(r.error().message().find("no device answered that quick-share code"), std::string::npos);
    EXPECT_TRUE(rig.lan->begun.empty());
  }
}

TEST(QuickShareService, TheBluetoothLanesAnswerEndsTheSearchAndItsTargetIsClearedWhateverEndedIt) {
  struct Case {
    std::optional<Result<std::string>> answer;  // nothing: no answer within 20 s
    bool scan_down;
    std::string want;  // the peer, or the start of the error's message
  };
  const std::vector<Case> cases = {
      {Result<std::string>("peer-ble"), false, "peer-ble"},
      {Result<std::string>(fail(PnError::transport("the radio refused the dial"))), false,
       "transport error: the radio refused the dial"},
      {std::nullopt, false,
       "transport error: no device answered that quick-share code — check the digits, and that the other device is "
       "still showing them on the same network or in Bluetooth range"},
      {std::nullopt, true,
       "transport error: no device answered that quick-share code — this device is not scanning for Bluetooth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Rig rig;
    rig.lan->ble = true;
    rig.lan->scan_down = c.scan_down;
    auto search = std::async(std::launch::async, [&] { return rig.service.begin_from_code(rig.code); });
    rig.clock->wait_for_sleepers(1);
    ASSERT_EQ(rig.lan->armed_code, rig.code);
    if (c.answer) {
      EXPECT_TRUE(rig.lan->ble_reply->send(*c.answer));
      EXPECT_FALSE(rig.lan->ble_reply->send(Result<std::string>("second"))) << "the channel holds one answer";
      rig.clock->advance(250ms);
    } else {
      rig.clock->advance(20s);
    }
    auto r = search.get();
    if (r) EXPECT_EQ(*r, c.want);
    else EXPECT_EQ(r.error().display().substr(0, c.want.size()), c.want);
    EXPECT_EQ(rig.lan->cleared, std::vector<std::string>{rig.code});
    EXPECT_FALSE(rig.lan->ble_reply->send(Result<std::string>("late"))) << "nobody reads after the search";
  }
}

TEST(QuickShareService, DigitsThatAreNotSixAreRefusedBeforeAnyListening) {
  Rig rig;
  EXPECT_EQ(rig.service.begin_from_code("12345").error(), PnError::invalid_argument("quick-share code must be 6 digits"));
  EXPECT_FALSE(rig.lan->seek);
}

TEST(QuickShareService, TheIdleSweepRunsEveryMinuteUntilStopped) {
  Rig rig;
  rig.service.start(*rig.runtime);
  for (int minute = 1; minute <= 2; ++minute) {
    rig.clock->wait_for_sleepers(1);
    rig.clock->advance(60s);
    for (int i = 0; i < 5000 && rig.lan->sweeps < minute; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rig.lan->sweeps, minute);
  }
  rig.service.async_stop();
  rig.service.wait_stopped();
  rig.clock->advance(120s);
  EXPECT_EQ(rig.lan->sweeps, 2);
}

// The pairing service calls up into the quick share the service holds: the
// session reaches the same windows and records through it.
TEST(QuickShareService, BuiltOnAPairingServiceItIsThatServicesQuickShare) {
  auto clock = std::make_shared<ManualClock>();
  auto pairing = std::make_shared<PairingService>(clock, std::make_shared<sm::PeerTransferTable>(clock));
  QuickShareService service{std::make_shared<FakeLan>(), clock, pairing};
  ASSERT_TRUE(service.share());
  EXPECT_EQ(pairing->quick_share_hooks(), service.share());
  EXPECT_FALSE(service.share()->armed_window(clock->unix_now_ms()));
  EXPECT_FALSE(QuickShareService(std::make_shared<FakeLan>(), clock).share());
}

}  // namespace
}  // namespace pn::quick_share
