// server_link.json has one writer at a time: a roster refresh and a profile
// change that overlap both land in the file.
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "support/failing_storage.hpp"
#include "support/session_fixture.hpp"
#include "session/account/account_service.hpp"
#include "session/account_server/account_server.hpp"

namespace pn {
namespace {

using test::SessionFixture;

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
};

TEST(ServerLink, ARosterRefreshAndAProfileChangeBothLand) {
  SessionFixture f;
  f.make_account();
  auto storage = std::make_shared<test::FailingStorage>(f.data_dir());
  auto o = f.options();
  o.storage = storage;
  o.neighbours.account_server = std::make_shared<RosterServer>();
  auto s = f.open(o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->link_book().change([&](LinkState& link) {
    link.registered = true;
    link.account_id = s->identity_ids()->account_id;
    return true;
  }));

  // The profile change starts while the refresh is about to save; with one
  // writer it waits for that save and then saves on top of it.
  std::future<bool> profile;
  storage->before_write_of(std::string(kServerLinkFile), [&] {
    profile = std::async(std::launch::async, [&] {
      return s->account().publish_profile_change("profile.avatar", "preset:cat").value_or(false);
    });
    // Give an unordered writer every chance to save first.
    (void)profile.wait_for(std::chrono::milliseconds(300));
  });
  ASSERT_TRUE(s->account().refresh_server_roster());
  ASSERT_TRUE(profile.valid());
  ASSERT_EQ(profile.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(profile.get());

  s->link_book().forget();
  const LinkState link = s->account_server_service().status();
  EXPECT_EQ(link.roster_version, 7);
  EXPECT_EQ(link.username, "from-roster");
  EXPECT_EQ(link.avatar, "preset:cat");
}

}  // namespace
}  // namespace pn
