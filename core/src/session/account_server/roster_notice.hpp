#pragma once
// The account server's context over the roster's changes: a parked link's
// revocation goes to the roster's followers (the heartbeat stops) and then
// to the page.

#include <memory>
#include <string>

#include "session/account_server/context.hpp"
#include "session/roster/roster_service.hpp"

namespace pn::account_server {

class RosterNotice final : public AccountServerContext {
 public:
  explicit RosterNotice(std::shared_ptr<roster_service::RosterChanges> changes) : changes_(std::move(changes)) {}

  void link_revoked(const std::string& account_id, const std::string& label) override {
    changes_->account_revoked(account_id, label);
  }

 private:
  const std::shared_ptr<roster_service::RosterChanges> changes_;
};

}  // namespace pn::account_server
