// The revocation service built from a fake context alone, with no session:
// each revocation is acted on once, a device mid-transfer waits for its
// transfer to end, and nothing is torn down after the stop; and over the
// context the open gives it, the peer-transfer table and a BLE wire.
#include "session/revocation/revocation_service.hpp"

#include <gtest/gtest.h>

#include "platform/async_runtime/safe_runtime.hpp"
#include "session/revocation/wire_context.hpp"
#include "support/ble_fakes.hpp"
#include "support/log_capture.hpp"
#include "wires/ble/service.hpp"

namespace pn::revocation {
namespace {

struct FakeRevocationServiceContext final : RevocationContext {
  std::set<std::string> busy;
  std::vector<std::string> torn;
  bool has_running_transfer(const std::string& id) override { return busy.contains(id); }
  void tear_down(const std::string& id) override { torn.push_back(id); }
};

struct RevocationServiceTest : ::testing::Test {
  std::shared_ptr<FakeRevocationServiceContext> ctx = std::make_shared<FakeRevocationServiceContext>();
  RevocationService service{ctx};
};

TEST_F(RevocationServiceTest, EachRevocationIsActedOnOnceAndTheLoadedOnesNotAgain) {
  service.load({"a"});
  service.start();
  EXPECT_EQ(service.revoked(), (std::set<std::string>{"a"}));
  EXPECT_EQ(service.apply({"a", "b", "c"}), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ctx->torn, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(service.apply({"b", "c"}).empty());
  EXPECT_EQ(ctx->torn.size(), 2u);
  EXPECT_EQ(service.revoked(), (std::set<std::string>{"a", "b", "c"}));
  // Forgotten at a wipe: the next account's revocation of a known id is new.
  service.forget_revoked();
  EXPECT_TRUE(service.revoked().empty());
  EXPECT_EQ(service.apply({"a"}), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ctx->torn, (std::vector<std::string>{"b", "c", "a"}));
}

// The book the peers service reads is the one the service grows: what an
// earlier run acted on (loaded into the book) is not torn down again, what
// the service acts on shows in the book at once, and the wipe empties it.
TEST(RevocationBookTest, TheBookItIsGivenIsTheOneItReadsGrowsAndForgets) {
  auto ctx = std::make_shared<FakeRevocationServiceContext>();
  auto book = std::make_shared<RevokedDevices>();
  book->load({"old"});
  RevocationService service(ctx, book);
  EXPECT_EQ(service.apply({"old", "new"}), (std::vector<std::string>{"new"}));
  EXPECT_EQ(ctx->torn, (std::vector<std::string>{"new"}));
  EXPECT_EQ(book->revoked(), (std::set<std::string>{"new", "old"}));
  service.forget_revoked();
  EXPECT_TRUE(book->revoked().empty());
}

TEST_F(RevocationServiceTest, ADeviceMidTransferIsTornDownOnceItsTransferEnds) {
  service.start();
  ctx->busy = {"busy"};
  test::LogCapture logs;
  EXPECT_EQ(service.apply({"busy", "idle"}).size(), 2u);
  EXPECT_EQ(ctx->torn, (std::vector<std::string>{"idle"}));
  EXPECT_EQ(service.deferred(), (std::set<std::string>{"busy"}));
  EXPECT_EQ(logs.with_message("device REVOKED mid-transfer — the running transfer finishes, then the wire is torn "
                              "down (d-0cbbvk)")
                .size(),
            1u);
  service.release_deferred();
  EXPECT_EQ(ctx->torn.size(), 1u);
  ctx->busy.clear();
  service.release_deferred();
  service.release_deferred();
  EXPECT_EQ(ctx->torn, (std::vector<std::string>{"idle", "busy"}));
  EXPECT_TRUE(service.deferred().empty());
}

TEST_F(RevocationServiceTest, AfterTheStopNothingIsTornDownButTheSetStillGrows) {
  service.start();
  ctx->busy = {"busy"};
  (void)service.apply({"busy"});
  service.async_stop();
  ctx->busy.clear();
  service.release_deferred();
  (void)service.apply({"late"});
  EXPECT_TRUE(ctx->torn.empty());
  EXPECT_EQ(service.revoked(), (std::set<std::string>{"busy", "late"}));
}

// A revoked device's auto-reconnect row goes with its wire, unless a
// transfer with it still runs: then once that transfer has ended.
TEST(RevocationOverTheWire, ADeviceIsForgottenByTheBleWireOnceNoTransferWithItRuns) {
  using R = sm::PeerTransferSpec::Role;
  using S = sm::PeerTransferSpec::State;
  auto clock = std::make_shared<ManualClock>();
  auto runtime = *SafeRuntime::build(RuntimeOptions{.clock = clock});
  auto ble = test::make_ble(std::make_shared<test::FakeBleHost>(), runtime, clock);
  auto transfers = std::make_shared<sm::PeerTransferTable>(clock);
  const std::string busy(64, 'b'), idle(64, 'c');
  ble->remember_peer(busy, "AA:00:00:00:00:01");
  ble->remember_peer(idle, "AA:00:00:00:00:02");
  transfers->apply({busy, R::Sender, "s1"}, S::Active, std::nullopt, "arm");

  RevocationService service(std::make_shared<WireContext>(transfers, ble));
  service.start();
  test::LogCapture logs;
  EXPECT_EQ(service.apply({busy, idle}).size(), 2u);
  EXPECT_FALSE(ble->reconnect_row(idle));
  EXPECT_TRUE(ble->reconnect_row(busy));
  EXPECT_EQ(service.deferred(), (std::set<std::string>{busy}));
  EXPECT_EQ(logs.with_message("revoked device torn down: auto-reconnect forgotten, control wire dropped").size(), 1u);

  transfers->remove({busy, R::Sender, "s1"}, "done");
  service.release_deferred();
  EXPECT_FALSE(ble->reconnect_row(busy));
  EXPECT_TRUE(service.deferred().empty());
  service.async_stop();
}

}  // namespace
}  // namespace pn::revocation
