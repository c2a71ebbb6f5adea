/*
 * Turns the account's rotation inbox into pushes on the seed-epoch heal queue, which both sides
 * share so that neither needs the other to exist.
 */
#include "session/wiring/rotation_inbox.hpp"

#include "session/seed_epoch/heal_queue.hpp"

namespace pn::account {

namespace {

class SeedEpochInbox final : public RotationInbox {
 public:
  explicit SeedEpochInbox(std::shared_ptr<seed_epoch::HealQueue> heals) : heals_(std::move(heals)) {}

  // True means the records were queued; they are not yet installed when this returns.
  bool install_later(std::vector<control::AccountRotateWire> records, std::string from) override {
    heals_->push(std::move(records), std::move(from));
    return true;
  }

 private:
  const std::shared_ptr<seed_epoch::HealQueue> heals_;
};

}  // namespace

std::shared_ptr<RotationInbox> seed_epoch_inbox(std::shared_ptr<seed_epoch::HealQueue> heals) {
  return std::make_shared<SeedEpochInbox>(std::move(heals));
}

}  // namespace pn::account
