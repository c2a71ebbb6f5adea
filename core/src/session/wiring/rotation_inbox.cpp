#include "session/wiring/rotation_inbox.hpp"

#include "session/seed_epoch/seed_epoch_service.hpp"

namespace pn::account {

namespace {

class SeedEpochInbox final : public RotationInbox {
 public:
  explicit SeedEpochInbox(std::shared_ptr<session::LateBound<seed_epoch::SeedEpochService>> seed_epoch)
      : seed_epoch_(std::move(seed_epoch)) {}

  bool install_later(std::vector<control::AccountRotateWire> records, std::string from) override {
    auto service = seed_epoch_->get();
    if (!service) return false;
    service->install_later(std::move(records), std::move(from));
    return true;
  }

 private:
  const std::shared_ptr<session::LateBound<seed_epoch::SeedEpochService>> seed_epoch_;
};

}  // namespace

std::shared_ptr<RotationInbox> seed_epoch_inbox(
    std::shared_ptr<session::LateBound<seed_epoch::SeedEpochService>> seed_epoch) {
  return std::make_shared<SeedEpochInbox>(std::move(seed_epoch));
}

}  // namespace pn::account
