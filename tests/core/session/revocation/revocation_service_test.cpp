// The revocation service built from a fake context alone, with no session:
// each revocation is acted on once, a device mid-transfer waits for its
// transfer to end, and nothing is torn down after the stop.
#include "session/revocation/revocation_service.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace pn::revocation {
namespace {

struct FakeContext final : RevocationContext {
  std::set<std::string> busy;
  std::vector<std::string> torn;
  bool has_running_transfer(const std::string& id) override { return busy.contains(id); }
  void tear_down(const std::string& id) override { torn.push_back(id); }
};

struct RevocationServiceTest : ::testing::Test {
  std::shared_ptr<FakeContext> ctx = std::make_shared<FakeContext>();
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

}  // namespace
}  // namespace pn::revocation
