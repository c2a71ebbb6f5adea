#pragma once
// The self-healing account-server client as the services that call the
// server take it: the account server service hands out a fresh one per use.

#include <string_view>

#include "domain/pn_error.hpp"

namespace pn {
class HealingServerApi;
}

namespace pn::account_server {

inline constexpr std::string_view kNotStarted = "server_api: the account server client is not running";

class ServerClients {
 public:
  virtual ~ServerClients() = default;
  // A client over the configured base URL (under the URL rule), the shared
  // HTTP clients, this device's re-registration credentials and the
  // session's heal cells; Transport kNotStarted before the start and after
  // the stop, or the URL's error.
  virtual Result<HealingServerApi> client() = 0;
  // Whether the link is parked: this device was revoked from its account.
  virtual bool parked() = 0;
};

}  // namespace pn::account_server
