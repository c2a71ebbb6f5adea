#pragma once
// What the account server service asks of the program around it.

#include <string>

namespace pn::account_server {

class AccountServerContext {
 public:
  virtual ~AccountServerContext() = default;
  // The link was parked on a revocation answer and saved so: the heartbeat
  // stops and the page hears that this device left the account.
  virtual void link_revoked(const std::string& account_id, const std::string& label) = 0;
};

}  // namespace pn::account_server
