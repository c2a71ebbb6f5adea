/*
 * Chooses who registers this device at the moment of each call. The book of moves is asked about
 * the identity's current account: when a move owes that registration, its steps are kicked and the
 * link's present status is returned; otherwise the direct registration runs and its result is
 * passed on.
 */
#include "session/account_move/move_registration.hpp"

#include "identity/manager.hpp"
#include "session/account_move/move_records.hpp"

namespace pn::account_move {

namespace {

class MoveRegistration final : public account::Registration {
 public:
  MoveRegistration(std::shared_ptr<MoveRecords> moves, std::shared_ptr<account::Registration> direct,
                   std::shared_ptr<IdentityManager> identity, std::function<LinkStatus()> status)
      : moves_(std::move(moves)), direct_(std::move(direct)), identity_(std::move(identity)), status_(std::move(status)) {}

  Result<LinkStatus> register_with_server() override {
    const auto account = identity_->account_id();
    // Without an account there is nothing to ask the book about, so the direct registration
    // answers, errors included. On the move's path the returned status may still say unregistered,
    // since the kick does not wait for the steps.
    if (account && moves_->owes_registration(*account)) {
      moves_->kick();
      return status_();
    }
    return direct_->register_with_server();
  }

 private:
  const std::shared_ptr<MoveRecords> moves_;
  const std::shared_ptr<account::Registration> direct_;
  const std::shared_ptr<IdentityManager> identity_;
  const std::function<LinkStatus()> status_;
};

}  // namespace

std::shared_ptr<account::Registration> registration_through(std::shared_ptr<MoveRecords> moves,
                                                            std::shared_ptr<account::Registration> direct,
                                                            std::shared_ptr<IdentityManager> identity,
                                                            std::function<LinkStatus()> status) {
  return std::make_shared<MoveRegistration>(std::move(moves), std::move(direct), std::move(identity),
                                            std::move(status));
}

}  // namespace pn::account_move
