// The template service built alone over a fake context: calls are refused
// before the start and after the stop, counted in between; many calls at
// once all land on its strand; a queued start or stop outliving it is harmless.
#include "session/template/template_service.hpp"

#include <set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async_runtime/safe_runtime.hpp"

namespace pn::template_service {
namespace {

struct FakeTemplateServiceContext final : TemplateContext {
  std::set<std::string> taken{"a", "b"};
  bool accepts(const std::string& subject) override { return taken.contains(subject); }
};

struct TemplateServiceTest : ::testing::Test {
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::build();
  std::shared_ptr<FakeTemplateServiceContext> context = std::make_shared<FakeTemplateServiceContext>();
  std::shared_ptr<TemplateService> service = std::make_shared<TemplateService>(context, runtime->executor());

  Result<std::size_t> note(const std::string& subject) { return runtime->block_on(service->note(subject)); }
};

TEST_F(TemplateServiceTest, CountsBetweenTheStartAndTheStopOnly) {
  auto early = note("a");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), ErrorKind::Internal);

  service->start();
  EXPECT_EQ(note("a"), 1u);
  EXPECT_EQ(note("a"), 2u);
  EXPECT_EQ(note("b"), 1u);
  auto stranger = note("z");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().kind(), ErrorKind::InvalidArgument);

  service->async_stop();
  auto late = note("a");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::Internal);
}

TEST_F(TemplateServiceTest, CallsFromManyTasksAtOnceAreEachCounted) {
  service->start();
  constexpr std::size_t kCalls = 200;
  std::vector<JoinHandle<Result<std::size_t>>> calls;
  for (std::size_t i = 0; i < kCalls; ++i) calls.push_back(runtime->spawn(service->note(i % 2 ? "a" : "b")));
  std::set<std::size_t> seen_a;
  std::set<std::size_t> seen_b;
  for (std::size_t i = 0; i < kCalls; ++i) {
    auto r = calls[i].wait();
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    (i % 2 ? seen_a : seen_b).insert(**r);
  }
  // Every count from 1 to 100 came out once: no two calls saw the same state.
  EXPECT_EQ(seen_a.size(), kCalls / 2);
  EXPECT_EQ(*seen_a.rbegin(), kCalls / 2);
  EXPECT_EQ(seen_b.size(), kCalls / 2);
  EXPECT_EQ(note("a"), kCalls / 2 + 1);
}

// Over an executor nothing runs yet, so the start and the stop are still
// queued when the service goes: they hold it weakly and do nothing.
TEST(TemplateServiceAlone, AStartAndStopQueuedPastTheServicesEndTouchNothing) {
  boost::asio::io_context io;
  auto service = std::make_shared<TemplateService>(std::make_shared<FakeTemplateServiceContext>(), io.get_executor());
  service->start();
  service->async_stop();
  service.reset();
  EXPECT_EQ(io.run(), 2u);
}

}  // namespace
}  // namespace pn::template_service
