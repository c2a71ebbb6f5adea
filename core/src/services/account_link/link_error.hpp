#pragma once
// The error of account-link operations: the server's failure, an answer for
// another account than this device's, or a profile sync from a device that
// is not one of this account's.

#include <string>
#include <variant>

#include "domain/pn_error.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn {

struct LinkError {
  struct AccountMismatch {
    std::string returned;
    std::string expected;
  };
  struct ProfileSyncRejected {};

  std::variant<ServerApiError, AccountMismatch, ProfileSyncRejected> what;
};

// The server's failure with its catalogue code as the marker; Internal
// "server returned account id {}, expected {}"; Protocol "profile-sync
// rejected: sender is not a same-account roster member".
PnError to_pn_error(LinkError err);

}  // namespace pn
