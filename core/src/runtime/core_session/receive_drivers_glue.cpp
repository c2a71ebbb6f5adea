// The session's side of the receive-drivers service: its context, holding
// the session weakly (the receiver verbs are the service's own).
#include "runtime/core_session/core_session.hpp"
#include "session/seed_epoch/seed_epoch_service.hpp"
#include "session/receive_drivers/receive_drivers.hpp"

namespace pn {

namespace {

class SessionReceiveContext final : public receive_drivers::ReceiveDriversContext {
 public:
  explicit SessionReceiveContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  std::shared_ptr<void> hold() override { return s_.lock(); }
  asio::awaitable<Status> answer_seed_epoch(ControlTransportHandle sealed, std::string peer,
                                            control::SeedEpoch message) override {
    std::weak_ptr<seed_epoch::SeedEpochService> service;
    if (auto s = s_.lock()) service = s->seed_epoch();
    auto answer = seed_epoch::SeedEpochService::answer(std::move(service), std::move(sealed), std::move(peer),
                                                       std::move(message));
    co_return co_await std::move(answer);
  }
  void note_device_account(const std::string& device, const std::string& account) override {
    if (auto s = s_.lock()) s->proven_device_accounts.lock()->insert(device, account);
  }
  void history_changed() override {
    if (auto s = s_.lock()) s->notify_offer_listener_history_changed();
  }
  std::shared_ptr<pairing::LocalIdentitySource> pairing_identity() override {
    auto s = s_.lock();
    return s ? s->pairing_identity() : nullptr;
  }
  void offer_line(ControlMessage line, std::string peer) override {
    if (auto s = s_.lock()) s->on_offer_line(line, peer);
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<receive_drivers::ReceiveDriversContext> make_receive_drivers_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionReceiveContext>(std::move(session));
}

}  // namespace pn
