// The session's view of its account server: the link status (the stored
// link with the session's own times, live for 60 s after a heartbeat) and
// the server's address, derived from the configured signalling URL.
#include <gtest/gtest.h>

#include "support/session_fixture.hpp"
#include "session/account_server/account_server.hpp"

namespace pn {
namespace {

using namespace std::chrono_literals;
using test::SessionFixture;

// The heartbeat, the account-server calls and the friends service write
// these cells; here the test plays them.
void record_times(CoreSession& s, std::int64_t heartbeat, std::int64_t contact, std::int64_t reconcile) {
  s.link_book().set_last_heartbeat_s(heartbeat);
  s.link_book().cells.last_server_contact->store(static_cast<std::uint64_t>(contact));
  s.link_book().cells.last_friend_reconcile.store(reconcile);
}

TEST(SessionLinkStatus, TheStoredLinkWithTheSessionsTimesLiveForSixtySeconds) {
  SessionFixture f;
  f.make_account();
  auto s = f.open();
  const LinkStatus fresh = s->account_server_service().status();
  EXPECT_FALSE(fresh.registered);
  EXPECT_EQ(fresh.last_server_contact_secs, 0);
  EXPECT_EQ(fresh.last_friend_reconcile_secs, 0);
  EXPECT_FALSE(fresh.server_live);  // no heartbeat yet

  ASSERT_TRUE(s->link_book().change([](LinkState& link) {
    link.registered = true;
    link.account_id = "acct-1";
    link.username = "ann";
    return true;
  }));
  const std::int64_t now = f.clock->unix_now_ms() / 1000;
  record_times(*s, now, now - 5, now - 9);
  const LinkStatus live = s->account_server_service().status();
  EXPECT_TRUE(live.registered);
  EXPECT_EQ(live.account_id, "acct-1");
  EXPECT_EQ(live.username, "ann");
  EXPECT_EQ(live.last_server_contact_secs, now - 5);
  EXPECT_EQ(live.last_friend_reconcile_secs, now - 9);
  EXPECT_TRUE(live.server_live);
  f.advance(60s);
  EXPECT_TRUE(s->account_server_service().status().server_live);
  f.advance(1s);
  EXPECT_FALSE(s->account_server_service().status().server_live);

  // An unreadable link file reads as the default link; the times stay.
  f.write_file("server_link.json", "{\"registered\":");
  s->link_book().forget();
  const LinkStatus unreadable = s->account_server_service().status();
  EXPECT_FALSE(unreadable.registered);
  EXPECT_EQ(unreadable.account_id, "");
  EXPECT_EQ(unreadable.last_server_contact_secs, now - 5);

  // A wipe leaves no server contact behind.
  ASSERT_TRUE(s->wipe_local_stores());
  EXPECT_EQ(s->account_server_service().status().last_server_contact_secs, 0);
}

TEST(SessionLinkStatus, TheAccountServerIsTheSignallingServersOrigin) {
  SessionFixture f;
  auto s = f.open();
  const auto none = s->link_book().base_url();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(none.error().message(), "no signal server configured; call set_signal_server");

  // Written by the server address commands once they are built.
  *s->link_book().cells.signal_url.lock() = "wss://signal.pellun.example:8443/ws?device=1";
  const auto base = s->link_book().base_url();
  ASSERT_TRUE(base) << base.error().display();
  EXPECT_EQ(*base, "https://signal.pellun.example:8443");
}

}  // namespace
}  // namespace pn
