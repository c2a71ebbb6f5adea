// server_link.json has one writer at a time: a roster refresh and a profile
// change that overlap both land in the file.
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/posix/file_storage.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

using test::SessionFixture;

// The local files, with a hook run before each atomic write of a chosen name.
class HookedStorage final : public StorageBackend {
 public:
  explicit HookedStorage(std::filesystem::path root) : inner_(std::move(root)) {}
  std::function<void()> before_link_write;

  const std::filesystem::path& root() const override { return inner_.root(); }
  std::filesystem::path join(std::string_view name) const override { return inner_.join(name); }
  Result<std::vector<std::uint8_t>> read(const std::filesystem::path& p) override { return inner_.read(p); }
  Result<std::vector<std::uint8_t>> read_regular(const std::filesystem::path& p, std::uint64_t max) override {
    return inner_.read_regular(p, max);
  }
  Status write_at(const std::filesystem::path& p, std::uint64_t o, std::span<const std::uint8_t> b) override {
    return inner_.write_at(p, o, b);
  }
  Result<StorageMetadata> metadata(const std::filesystem::path& p) override { return inner_.metadata(p); }
  Status write_atomic(const std::filesystem::path& p, std::span<const std::uint8_t> b) override {
    if (p.filename() == kServerLinkFile && before_link_write) std::exchange(before_link_write, nullptr)();
    return inner_.write_atomic(p, b);
  }
  using StorageBackend::write_atomic;
  Status create_dir_all(const std::filesystem::path& p) override { return inner_.create_dir_all(p); }
  Status remove_dir_all(const std::filesystem::path& p) override { return inner_.remove_dir_all(p); }
  Result<std::vector<StorageEntry>> list_dir(const std::filesystem::path& p) override { return inner_.list_dir(p); }
  Result<Placed> finalize(const std::filesystem::path& s, const std::filesystem::path& d) override {
    return inner_.finalize(s, d);
  }

 private:
  platform::posix::FileStorage inner_;
};

struct RosterServer final : AccountServer {
  Status check_client() override { return {}; }
  boost::asio::awaitable<ServerResult<VerifiedRoster>> fetch_verified_roster(DeviceCredentials,
                                                                            std::array<std::uint8_t, 32>) override {
    VerifiedRoster r;
    r.version = 7;
    r.handles = {{"from-roster", "username", false}};
    co_return r;
  }
  boost::asio::awaitable<ServerResult<SyncedFieldMap>> field_sync_pass(std::string, std::string, crypto::SecretKey32,
                                                                      SyncedFieldMap in, std::int64_t) override {
    co_return in;
  }
  void reset_clients() override {}
};

TEST(ServerLink, ARosterRefreshAndAProfileChangeBothLand) {
  SessionFixture f;
  f.make_account();
  auto storage = std::make_shared<HookedStorage>(f.data_dir());
  auto o = f.options();
  o.storage = storage;
  o.neighbours.account_server = std::make_shared<RosterServer>();
  auto s = f.open(o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->change_server_link([&](LinkState& link) {
    link.registered = true;
    link.account_id = s->identity_ids()->account_id;
    return true;
  }));

  // The profile change starts while the refresh is about to save; with one
  // writer it waits for that save and then saves on top of it.
  std::future<bool> profile;
  storage->before_link_write = [&] {
    profile = std::async(std::launch::async, [&] { return s->publish_profile_change("profile.avatar", "preset:cat"); });
    // Give an unordered writer every chance to save first.
    (void)profile.wait_for(std::chrono::milliseconds(300));
  };
  ASSERT_TRUE(s->refresh_server_roster());
  ASSERT_TRUE(profile.valid());
  ASSERT_EQ(profile.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(profile.get());

  s->link_memo.lock()->reset();
  const LinkState link = s->server_link_status();
  EXPECT_EQ(link.roster_version, 7);
  EXPECT_EQ(link.username, "from-roster");
  EXPECT_EQ(link.avatar, "preset:cat");
}

}  // namespace
}  // namespace pn
