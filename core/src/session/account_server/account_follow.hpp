#pragma once
// The account link following the identity's account, as what follows an
// account change reaches it.

#include <string>

#include "domain/pn_error.hpp"

namespace pn::account_server {

class AccountFollow {
 public:
  virtual ~AccountFollow() = default;
  // A link saved for another account than `account_id` becomes this one's
  // (not registered, without the old one's handles); whether it moved, or
  // the save's error.
  virtual Result<bool> follow_account(const std::string& account_id) = 0;
};

}  // namespace pn::account_server
