// The served clips on the manual clock: holds keep an older clip while its
// fetches are served, a waiting serve wakes on an install or a withdrawal,
// and the serve registry's caps and re-serve throttle.
#include "services/clipboard/served_clips.hpp"

#include <future>

#include <gtest/gtest.h>

namespace pn::clipboard {
namespace {

std::vector<sessions::OutgoingFile> one_file() {
  sessions::OutgoingFile f;
  f.desc.file_name = "a.txt";
  f.path = "/tmp/a.txt";
  return {f};
}

TEST(ServedClips, HoldsKeepAnOlderClipUntilTheLastServeEnds) {
  auto clock = std::make_shared<ManualClock>();
  ServedClips served(clock);
  served.publish("old", one_file());
  ASSERT_TRUE(served.hold("old"));
  ASSERT_TRUE(served.hold("old"));
  served.stand_down_current();  // a text copy
  served.publish("new", one_file());
  EXPECT_TRUE(served.serves("old"));
  served.release("old");
  EXPECT_TRUE(served.serves("old"));
  served.release("old");
  EXPECT_FALSE(served.serves("old"));
  EXPECT_TRUE(served.serves("new"));
  // A hold lapses after 7,200 s even while its serve runs.
  ASSERT_TRUE(served.hold("new"));
  served.publish("newer", one_file());
  EXPECT_TRUE(served.serves("new"));
  clock->advance(std::chrono::milliseconds(kFetchHoldMs));
  served.release("nothing");
  EXPECT_FALSE(served.serves("new"));
  EXPECT_FALSE(served.hold("gone"));
}

TEST(ServedClips, AWaitingServeWakesOnItsManifestOrItsWithdrawal) {
  auto clock = std::make_shared<ManualClock>();
  ServedClips served(clock);
  served.publish("large", std::nullopt);
  const std::int64_t soon = clock->monotonic_ms() + 60'000;
  auto waiting = std::async(std::launch::async, [&] { return served.wait_files("large", soon); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(served.install("large", one_file()));
  auto got = waiting.get();
  EXPECT_EQ(got.outcome, ServedClips::Wait::Ready);
  EXPECT_EQ(got.files.size(), 1u);

  served.publish("failing", std::nullopt);
  auto gone = std::async(std::launch::async, [&] { return served.wait_files("failing", soon); });
  EXPECT_TRUE(served.withdraw("failing"));  // it was the current clip
  EXPECT_EQ(gone.get().outcome, ServedClips::Wait::Gone);
  EXPECT_FALSE(served.current());

  served.publish("slow", std::nullopt);
  const std::int64_t deadline = clock->monotonic_ms() + kManifestWaitMs;
  auto late = std::async(std::launch::async, [&] { return served.wait_files("slow", deadline); });
  clock->advance(std::chrono::milliseconds(kManifestWaitMs));
  EXPECT_EQ(late.get().outcome, ServedClips::Wait::GaveUp);
  EXPECT_FALSE(served.install("never-served", one_file()));
}

TEST(ClipServeRegistry, CapsAndTheReServeThrottle) {
  ClipServeRegistry reg;
  const std::int64_t t = 1'000'000;
  EXPECT_TRUE(reg.admit("p1", "c1", t));
  EXPECT_FALSE(reg.admit("p1", "c1", t));  // this pair in flight
  EXPECT_TRUE(reg.admit("p1", "c2", t));
  EXPECT_FALSE(reg.admit("p1", "c3", t));  // third for one peer
  EXPECT_TRUE(reg.admit("p2", "c1", t));
  EXPECT_TRUE(reg.admit("p3", "c1", t));
  EXPECT_FALSE(reg.admit("p4", "c1", t));  // fifth in all
  for (auto [p, c] : {std::pair{"p1", "c1"}, {"p1", "c2"}, {"p2", "c1"}, {"p3", "c1"}}) reg.finish(p, c, t);
  // Two finished serves of one clip to one peer within 10 s: a third waits.
  EXPECT_TRUE(reg.admit("p1", "c1", t + 1));
  reg.finish("p1", "c1", t + 2);
  EXPECT_FALSE(reg.admit("p1", "c1", t + 9'999));
  EXPECT_TRUE(reg.admit("p1", "c1", t + 10'000));
  // An in-flight serve older than 30 minutes no longer counts.
  EXPECT_TRUE(reg.admit("p5", "c1", t));
  EXPECT_TRUE(reg.admit("p5", "c2", t));
  EXPECT_FALSE(reg.admit("p5", "c3", t + 1'799'999));
  EXPECT_TRUE(reg.admit("p5", "c3", t + 1'800'000));
}

}  // namespace
}  // namespace pn::clipboard
