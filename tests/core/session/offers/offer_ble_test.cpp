// The Bluetooth LE lane of an offer over a fake wire, in virtual time:
// live links first, a device with neither a link nor a dial address
// skipped, dialled links waited on within one 20 s budget for the whole
// lane, and the offer's "receiver_unreachable" hold kept 30 s after a push
// that went out or taken off when none did.
#include "session/offers/offer_ble.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "support/failing_storage.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn::offers {
namespace {

using namespace std::chrono_literals;

struct Page final : TransferOfferListener {
  void on_offer_status(std::string_view, std::string_view) override {}
  void on_offer_session_started(std::string_view, std::string_view) override {}
  void on_transfer_history_changed() override {}
  void on_settings_changed() override {}
};

class Wire final : public BleLaneSide {
 public:
  explicit Wire(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  std::mutex m;
  std::set<std::string> live, dial_address, failing;
  // A dial asked for brings the link up this long after.
  std::map<std::string, std::int64_t> up_after_ms;
  std::map<std::string, std::int64_t> up_at;
  std::vector<std::string> kicked, pushed;

  bool has_live_link(const std::string& d) override {
    std::lock_guard l(m);
    auto it = up_at.find(d);
    return live.contains(d) || (it != up_at.end() && clock_->monotonic_ms() >= it->second);
  }
  bool dialable(const std::string& d) override {
    std::lock_guard l(m);
    return !live.contains(d) && dial_address.contains(d);
  }
  void kick(const std::string& d) override {
    std::lock_guard l(m);
    kicked.push_back(d);
    if (auto it = up_after_ms.find(d); it != up_after_ms.end()) up_at[d] = clock_->monotonic_ms() + it->second;
  }
  bool push_over_ble(const std::string& d, const ControlMessage&) override {
    std::lock_guard l(m);
    pushed.push_back(d);
    return !failing.contains(d);
  }

 private:
  std::shared_ptr<Clock> clock_;
};

PendingSend a_send() {
  FileMeta meta;
  meta.file_name = "a.txt";
  meta.size = 3;
  return PendingSend{"acct", std::string(32, 'h'), {{meta, "/tmp/a.txt"}}, std::nullopt, 0};
}

struct OfferBleRig {
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<OfferListenerSlot> slot = std::make_shared<OfferListenerSlot>("offer listener lock");
  std::shared_ptr<OfferBook> book =
      std::make_shared<OfferBook>(std::make_shared<test::FailingStorage>(dir.path()), slot, clock);
  std::shared_ptr<Wire> wire = std::make_shared<Wire>(clock);
  std::shared_ptr<OfferBle> ble = std::make_shared<OfferBle>(wire, book, clock);
  ControlMessage line{control::TransferSeen{}};

  OfferBleRig() {
    *slot->lock() = std::make_shared<Page>();
    book->add("offer", a_send());
    book->hold_local_lane("offer", 20);
  }
  // Runs the lane on a thread of its own, moving virtual time on in 250 ms
  // steps whenever the lane sleeps; the lane's count of pushes.
  std::size_t run(const std::vector<std::string>& devices) {
    auto job = ble->job_for("offer", devices, line);
    auto done = std::async(std::launch::async, [&] { return ble->run_lane(job); });
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (done.wait_for(1ms) != std::future_status::ready) {
      EXPECT_LT(std::chrono::steady_clock::now(), give_up);
      if (std::chrono::steady_clock::now() > give_up) break;
      if (clock->sleepers() > 0) clock->advance(250ms);
    }
    return done.get();
  }
  bool unreachable_reported() { return book->report_offer_status("offer", "receiver_unreachable"); }
};

TEST(OfferBle, LiveLinksGoFirstAndADeviceWithNoLinkAndNoDialAddressIsSkipped) {
  OfferBleRig r;
  test::LogCapture logs;
  r.wire->live = {"live1", "live2"};
  r.wire->failing = {"live2"};
  const std::int64_t start = r.clock->monotonic_ms();
  EXPECT_EQ(r.run({"far", "live1", "live2"}), 1u);
  EXPECT_EQ(r.wire->pushed, (std::vector<std::string>{"live1", "live2"}));
  EXPECT_TRUE(r.wire->kicked.empty());
  EXPECT_EQ(r.clock->monotonic_ms(), start);  // nothing waited on
  auto skipped = logs.with_message(
      "offer BLE push skipped: no live link and no sighted dialable address (the server/LAN lanes cover it)");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("device"), "far");
  EXPECT_EQ(logs.with_message("offer pushed over BLE control lane").size(), 1u);
  EXPECT_EQ(logs.with_message("offer BLE push failed: no control seal key for this peer, or the wire write failed")
                .size(),
            1u);
  // A push went out: "receiver_unreachable" stays held 30 s from the lane's end.
  r.clock->advance(29'999ms);
  EXPECT_FALSE(r.unreachable_reported());
  r.clock->advance(1ms);
  EXPECT_TRUE(r.unreachable_reported());
}

TEST(OfferBle, DialledLinksShareOneBudgetAndTheLastIsAskedForButNotWaitedOn) {
  OfferBleRig r;
  test::LogCapture logs;
  r.wire->dial_address = {"quick", "slow", "late"};
  r.wire->up_after_ms = {{"quick", 5'000}};
  const std::int64_t start = r.clock->monotonic_ms();
  EXPECT_EQ(r.run({"quick", "slow", "late"}), 1u);
  EXPECT_EQ(r.wire->kicked, (std::vector<std::string>{"quick", "slow", "late"}));
  EXPECT_EQ(r.wire->pushed, (std::vector<std::string>{"quick"}));
  // The slow dial took what was left of the 20 s; the late one got none.
  EXPECT_EQ(r.clock->monotonic_ms(), start + 20'000);
  auto up = logs.with_message("offer BLE lane: control link came up for this offer");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].field("device"), "quick");
  auto budget = logs.with_message("offer BLE push skipped: the dial did not produce a control link inside the budget");
  ASSERT_EQ(budget.size(), 2u);
  EXPECT_EQ(budget[0].field("device"), "slow");
  EXPECT_EQ(budget[1].field("device"), "late");
  EXPECT_EQ(budget[1].field("budget_ms"), "20000");
}

TEST(OfferBle, ALaneWhosePushesAllFailTakesTheHoldOffAtOnce) {
  for (const bool with_link : {true, false}) {
    OfferBleRig r;
    if (with_link) r.wire->live = {"dev"};
    r.wire->failing = {"dev"};
    EXPECT_EQ(r.run({"dev"}), 0u);
    EXPECT_TRUE(r.unreachable_reported()) << with_link;
  }
  // No device, no lane: the creator takes the hold off itself.
  OfferBleRig r;
  EXPECT_FALSE(r.ble->start_lane("offer", {}, r.line));
}

}  // namespace
}  // namespace pn::offers
