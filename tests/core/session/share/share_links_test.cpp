// The store of created shares: a creation drops the records of its id and
// every expired one, a revocation flags the first record of the id (an
// unknown id rewrites the store unchanged), a failed write keeps the new
// record in memory, and the store is read back when the session opens.
#include "session/share/share_links.hpp"

#include <gtest/gtest.h>

#include "domain/record/record.hpp"
#include "support/failing_storage.hpp"
#include "support/temp_dir.hpp"

namespace pn::share {
namespace {

ShareCreated made(std::string id, std::int64_t expires_ms) {
  ShareCreated c;
  c.share_id = std::move(id);
  c.names = {"a.txt"};
  c.sizes = {5};
  c.expires_ms = expires_ms;
  return c;
}

std::vector<std::pair<std::string, bool>> ids(const ShareStore& s) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& i : s.shares) out.emplace_back(i.share_id, i.revoked);
  return out;
}

TEST(ShareLinks, CreationPrunesAndRevocationFlags) {
  test::TempDir dir;
  auto storage = std::make_shared<test::FailingStorage>(dir.path());
  auto links = ShareLinks::load(storage);
  ASSERT_TRUE(links->record_created(made("old", 1'000), 500));
  ASSERT_TRUE(links->record_created(made("keep", 5'000), 500));
  ASSERT_TRUE(links->record_created(made("twice", 5'000), 500));
  // At 1000 "old" is due; "twice" again replaces its earlier record.
  ASSERT_TRUE(links->record_created(made("twice", 9'000), 1'000));
  using V = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(ids(links->snapshot()), (V{{"keep", false}, {"twice", false}}));
  EXPECT_EQ(links->snapshot().shares.back().expires_ms, 9'000u);

  ASSERT_TRUE(links->record_revoked("keep"));
  ASSERT_TRUE(links->record_revoked("nobody"));
  EXPECT_EQ(ids(links->snapshot()), (V{{"keep", true}, {"twice", false}}));
  // Revocation prunes nothing: an expired record stays until the next creation.
  auto reopened = ShareLinks::load(storage);
  EXPECT_EQ(reopened->snapshot(), links->snapshot());

  storage->fail_writes_of("shares.json");
  auto failed = links->record_created(made("new", 20'000), 10'000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "io error: write shares: No space left on device");
  EXPECT_EQ(ids(links->snapshot()), (V{{"new", false}}));
  EXPECT_EQ(ids(ShareLinks::load(storage)->snapshot()), (V{{"keep", true}, {"twice", false}}));
}

TEST(ShareLinks, AnUnreadableStoreStartsEmpty) {
  test::TempDir dir;
  auto storage = std::make_shared<test::FailingStorage>(dir.path());
  ASSERT_TRUE(storage->write_atomic(storage->join("shares.json"), std::string_view("{not json")));
  EXPECT_TRUE(ShareLinks::load(storage)->snapshot().shares.empty());
}

}  // namespace
}  // namespace pn::share
