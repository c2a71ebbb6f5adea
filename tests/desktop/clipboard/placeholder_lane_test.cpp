// The placeholder lane's seam: a provider's answer is taken only when it
// comes within the wait; without one, or late, the files are fetched first.
#include "clipboard/placeholder_lane.hpp"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace pn::desktop::clipboard {
namespace {

struct ResetProvider {
  ~ResetProvider() { set_placeholder_provider({}); }
};

TEST(PlaceholderLane, AnAnswerInTimeIsTakenALateOneDropped) {
  ResetProvider reset;
  EXPECT_FALSE(prepare_placeholders({}, "c0"));  // no provider: at once

  std::atomic<int> asked{0};
  set_placeholder_provider([&](std::weak_ptr<CoreSession>, const std::string& clip_id) {
    ++asked;
    return std::optional<PlaceholderOffer>(PlaceholderOffer{{"/mnt/pellun/" + clip_id + "/a.txt"}, "m1"});
  });
  auto offer = prepare_placeholders({}, "c1", std::chrono::seconds(60));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->paths, std::vector<std::string>{"/mnt/pellun/c1/a.txt"});
  EXPECT_EQ(offer->mount_id, "m1");

  // A provider with nothing to offer.
  set_placeholder_provider([](std::weak_ptr<CoreSession>, const std::string&) { return std::optional<PlaceholderOffer>(); });
  EXPECT_FALSE(prepare_placeholders({}, "c2", std::chrono::seconds(60)));

  // One that answers only after the wait: its answer is not used.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::atomic<bool> answered{false};
  set_placeholder_provider([released, &answered](std::weak_ptr<CoreSession>, const std::string&) {
    released.wait();
    answered = true;
    return std::optional<PlaceholderOffer>(PlaceholderOffer{{"/late"}, "m2"});
  });
  EXPECT_FALSE(prepare_placeholders({}, "c3", std::chrono::milliseconds(100)));
  release->set_value();
  for (int i = 0; i < 6000 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(answered);
  EXPECT_EQ(asked.load(), 1);
}

}  // namespace
}  // namespace pn::desktop::clipboard
