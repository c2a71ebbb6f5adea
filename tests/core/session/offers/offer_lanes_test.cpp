// The offer lanes against a scripted peer on a fake wire: the line reaches
// the device the exchange proved to be the one aimed at, and no other; a
// peer that never answers costs the push its 15 s (virtual time); a device
// with no LAN address is skipped, and at most eight LAN pushes run at once.
#include "session/offers/offer_lanes.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/services/sessions/outbound/kex_peer.hpp"
#include "domain/crypto/encoding.hpp"
#include "support/fake_wire.hpp"
#include "support/log_capture.hpp"

namespace pn::offers {
namespace {

using namespace std::chrono_literals;
using outbound::test::KexDevice;

const KexDevice& me() {
  static const KexDevice d(0x41, 0x42, "me");
  return d;
}
const KexDevice& aimed() {
  static const KexDevice d(0x41, 0x43, "aimed");
  return d;
}
const KexDevice& other() {
  static const KexDevice d(0x41, 0x44, "other");
  return d;
}
std::string id_of(const KexDevice& d) { return encoding::to_hex(crypto::sha256(d.device_pub)); }

class Side final : public LaneSide {
 public:
  std::mutex m;
  std::set<std::string> lan_known;
  std::function<Result<ControlTransportHandle>()> anchor;
  std::promise<void> release_dials;
  std::shared_future<void> dials_released = release_dials.get_future().share();
  std::atomic<int> dials{0};

  bool lan_address_known(const std::string& id) override {
    std::lock_guard l(m);
    return lan_known.contains(id);
  }
  Result<ControlTransportHandle> dial_lan(const std::string&) override {
    ++dials;
    dials_released.wait();
    return fail(ErrorKind::Transport, "no route");
  }
  Result<std::optional<ControlTransportHandle>> relay_anchor(const std::string&) override {
    std::function<Result<ControlTransportHandle>()> a;
    {
      std::lock_guard l(m);
      a = anchor;
    }
    if (!a) return std::optional<ControlTransportHandle>();
    auto t = a();
    if (!t) return fail(t.error());
    return std::optional<ControlTransportHandle>(*t);
  }
  Result<outbound::KexIdentity> identity() override { return me().identity(); }
};

struct OfferLanesRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<Side> side = std::make_shared<Side>();
  std::shared_ptr<OfferLanes> lanes;
  AccountRelation own{AccountRelation::Kind::OwnAccount, {}};

  OfferLanesRig() {
    RuntimeOptions o;
    o.clock = clock;
    o.worker_threads = 1;  // the fake wires are not shared across threads
    runtime = *SafeRuntime::build(o);
    lanes = std::make_shared<OfferLanes>(side, runtime, clock);
  }
  ~OfferLanesRig() { side->release_dials.set_value(); }

  // A relayed anchor whose far end answers as `who` and keeps what it reads.
  std::shared_ptr<std::vector<ControlMessage>> peer_as(const KexDevice* who) {
    auto seen = std::make_shared<std::vector<ControlMessage>>();
    std::lock_guard l(side->m);
    side->anchor = [this, who, seen]() -> Result<ControlTransportHandle> {
      auto [near, far] = test::make_fake_link(clock, runtime->executor(), {}, {});
      if (who)
        boost::asio::co_spawn(runtime->executor(),
                              outbound::test::run_sealed_sibling(far, who, me().device_pub, {}, seen),
                              boost::asio::detached);
      keep_.push_back(far);
      return ControlTransportHandle(near);
    };
    return seen;
  }

  // The push on a thread of its own, the clock moved in steps until it ends.
  // Given `cap`, the clock stops short of running that long: a push that
  // ends by then ends without more time, however slowly its end is noticed
  // (one that does not is given the time after 30 s, and ends past `cap`).
  Status push(const std::string& device, std::optional<std::chrono::milliseconds> cap = std::nullopt) {
    ControlMessage line(control::TransferOffer{"of-1", std::string(64, 'a'), 7, "AAAA", false});
    auto done = std::async(std::launch::async, [&] {
      auto anchor = lanes->relay_anchor(device);
      if (!anchor) return Status(fail(PnError::transport("no anchor")));
      return lanes->anchor_push(device, own, line, anchor);
    });
    const auto start = clock->monotonic_ms();
    for (int i = 0; i < 2000 && done.wait_for(2ms) != std::future_status::ready; ++i) {
      if (cap && clock->monotonic_ms() - start + 50 >= cap->count()) break;
      clock->advance(50ms);
    }
    if (cap && done.wait_for(30s) != std::future_status::ready)
      for (int i = 0; i < 2000 && done.wait_for(2ms) != std::future_status::ready; ++i) clock->advance(50ms);
    return done.get();
  }

  std::vector<std::shared_ptr<test::FakeWire>> keep_;
};

TEST(OfferLanes, TheLineGoesOnlyToTheDeviceTheExchangeProved) {
  {
    OfferLanesRig rig;
    auto seen = rig.peer_as(&aimed());
    ASSERT_TRUE(rig.push(id_of(aimed())));
    for (int i = 0; i < 200 && seen->empty(); ++i) {
      rig.clock->advance(10ms);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(seen->size(), 1u);
    const auto* got = (*seen)[0].get_if<control::TransferOffer>();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->offer_id, "of-1");
  }
  {
    // Another device of the account answers where the aimed one was expected.
    OfferLanesRig rig;
    auto seen = rig.peer_as(&other());
    auto pushed = rig.push(id_of(aimed()));
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(pushed.error().message(), "offer push: peer identity mismatch");
    for (int i = 0; i < 50; ++i) {
      rig.clock->advance(50ms);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(seen->empty()) << "the line reached a device it was not meant for";
  }
}

TEST(OfferLanes, ASilentPeerCostsFifteenSecondsAndNoRelayIsASkip) {
  OfferLanesRig rig;
  rig.peer_as(nullptr);
  const auto start = rig.clock->monotonic_ms();
  auto pushed = rig.push(id_of(aimed()), 23s);
  ASSERT_FALSE(pushed);
  // A relayed wire's exchange would try its hello for longer: the lane's limit ends it.
  EXPECT_EQ(pushed.error().kind(), ErrorKind::Transport) << pushed.error().display();
  EXPECT_EQ(pushed.error().message(), "offer push: the peer did not complete the exchange in 15s");
  const auto spent = rig.clock->monotonic_ms() - start;
  EXPECT_GE(spent, 15'000);
  EXPECT_LT(spent, 23'000);

  test::LogCapture logs;
  {
    std::lock_guard l(rig.side->m);
    rig.side->anchor = nullptr;
  }
  EXPECT_EQ(rig.lanes->relay_anchor(id_of(aimed())), nullptr);
  EXPECT_TRUE(!logs.with_message("offer anchor: no relay rung (skip)").empty());
}

TEST(OfferLanes, LanPushesNeedAnAddressAndAtMostEightRunAtOnce) {
  OfferLanesRig rig;
  test::LogCapture logs;
  ControlMessage line(control::TransferSeen{"t-1"});
  EXPECT_FALSE(rig.lanes->lan_push(id_of(aimed()), rig.own, line));
  EXPECT_TRUE(!logs.with_message("offer LAN push skipped: no LAN control address on record for this device").empty());
  EXPECT_EQ(rig.side->dials.load(), 0);

  rig.side->lan_known.insert(id_of(aimed()));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(rig.lanes->lan_push(id_of(aimed()), rig.own, line)) << i;
  EXPECT_FALSE(rig.lanes->lan_push(id_of(aimed()), rig.own, line));
  EXPECT_TRUE(!logs.with_message("offer LAN push skipped: 8 already in flight (relay lane still carries it)").empty());
  EXPECT_EQ(rig.lanes->lan_in_flight(), 8u);
  rig.side->release_dials.set_value();
  rig.side->release_dials = std::promise<void>();  // the destructor's value goes to a fresh one
  for (int i = 0; i < 6000 && rig.lanes->lan_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rig.lanes->lan_in_flight(), 0u);
  EXPECT_TRUE(!logs.with_message("offer LAN rung would not dial (relay lane still carries it)").empty());
  // Room again once they ended.
  EXPECT_TRUE(rig.lanes->lan_push(id_of(aimed()), rig.own, line));
}

}  // namespace
}  // namespace pn::offers
