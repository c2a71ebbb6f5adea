/*
 * Opens real sessions from a fixture and checks two rules of the account service: how text naming
 * a device is turned into a device id, and that a session whose stored link is marked revoked
 * cannot register.
 */
#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "support/session_fixture.hpp"
#include "session/account/account_service.hpp"
#include "session/signal/signal_service.hpp"

namespace pn {
namespace {

TEST(AccountSync, ADeviceRefIsTheRosterDeviceWhoseKeyItNames) {
  test::SessionFixture fx;
  fx.make_account();
  auto s = fx.open();
  const std::string me = *s->identity_manager().device_id();
  const std::string pub = encoding::to_hex(s->identity()->device_pub);
  EXPECT_EQ(s->account().resolve_device_ref(pub), me);
  EXPECT_EQ(s->account().resolve_device_ref(me), me);  // an id already, no device's key
  // Dropping one hex digit leaves an odd count, which cannot spell a key, so the text comes back
  // unchanged instead of as an error.
  EXPECT_EQ(s->account().resolve_device_ref(pub.substr(1)), pub.substr(1));
  EXPECT_EQ(s->account().resolve_device_ref("zz"), "zz");
}

TEST(AccountSync, ARevokedDeviceRegistersNothing) {
  test::SessionFixture fx;
  fx.make_account();
  // A link stored as revoked parks the next session's guard at its open.
  {
    auto first = fx.open();
    ASSERT_TRUE(first->link_book().change([](LinkState& link) {
      link.revoked = true;
      return true;
    }));
    // The local handle goes first, then the fixture's own is handed to close, so the next open
    // starts from the stored link.
    first.reset();
    ASSERT_TRUE(CoreSession::close(std::move(fx.session)));
  }
  auto s = fx.open();
  ASSERT_TRUE(s->signal_service()->set_server_url("ws://127.0.0.1:9/ws"));
  auto r = s->account().register_with_server();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::CertInvalid);
  EXPECT_EQ(r.error().message(), "device revoked: this device was removed from the account");
}

}  // namespace
}  // namespace pn
