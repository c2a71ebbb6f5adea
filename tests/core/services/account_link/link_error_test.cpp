// An account-link failure as the core's error: the server's through the
// catalogue, a mismatched account with both ids, a refused profile sync.
#include "services/account_link/link_error.hpp"

#include <gtest/gtest.h>

namespace pn {
namespace {

TEST(LinkErrorConversion, EachFailureBecomesItsCoreError) {
  const struct {
    const char* what;
    LinkError error;
    ErrorKind kind;
    std::string message;
    std::uint16_t code;
  } cases[] = {
      {"server, its catalogue code kept", {ServerApiError::of(ServerApiError::Kind::DeviceLimit, "3 of 3")},
       ErrorKind::InvalidArgument, "", 0x5C02},
      {"account mismatch", {LinkError::AccountMismatch{"acct-from-server", "acct-of-this-device"}},
       ErrorKind::Internal, "server returned account id acct-from-server, expected acct-of-this-device", 0x1002},
      {"profile sync from a stranger", {LinkError::ProfileSyncRejected{}}, ErrorKind::Protocol,
       "profile-sync rejected: sender is not a same-account roster member", 0x3001},
  };
  for (const auto& c : cases) {
    const PnError e = to_pn_error(c.error);
    EXPECT_EQ(e.kind(), c.kind) << c.what;
    if (!c.message.empty()) EXPECT_EQ(e.message(), c.message) << c.what;
    EXPECT_EQ(e.code(), c.code) << c.what;
  }
  // The server's failure reads the same as the client's own conversion.
  const auto limit = ServerApiError::of(ServerApiError::Kind::DeviceLimit, "3 of 3");
  EXPECT_EQ(to_pn_error(LinkError{limit}), to_pn_error(limit));
}

}  // namespace
}  // namespace pn
