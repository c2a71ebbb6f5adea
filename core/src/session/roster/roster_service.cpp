#include "session/roster/roster_service.hpp"

#include "domain/crypto/cert_body.hpp"
#include "identity/manager.hpp"

namespace pn::roster_service {

RosterService::RosterService(std::shared_ptr<IdentityManager> identity, std::filesystem::path data_dir,
                             std::shared_ptr<RosterStore> opened)
    : identity_(std::move(identity)), data_dir_(std::move(data_dir)) {
  if (opened) *cache_.lock() = std::move(opened);
}

void RosterService::start() { running_.store(true); }

void RosterService::async_stop() { running_.store(false); }

Result<std::shared_ptr<RosterStore>> RosterService::store() {
  if (auto held = *cache_.lock()) return held;
  if (!identity_->has_identity()) return fail(PnError::no_account());
  return roster::open_cached(cache_, data_dir_, *identity_);
}

Result<std::vector<SignedCertBody>> RosterService::snapshot() {
  auto opened = store();
  if (!opened) return fail(opened.error());
  std::vector<SignedCertBody> out;
  for (const auto& e : (*opened)->list_devices()) out.push_back(SignedCertBody{e.cert_cbor, e.cert_sig});
  return out;
}

std::vector<std::pair<std::string, std::string>> RosterService::cert_ids() {
  auto certs = snapshot();
  std::vector<std::pair<std::string, std::string>> out;
  if (!certs) return out;
  for (const auto& c : *certs) {
    auto body = CertBody::from_cbor(c.body);
    if (!body) continue;
    out.emplace_back(key_id_hex(body->did), body->name);
  }
  return out;
}

void RosterService::set_listener(std::shared_ptr<RosterListener> listener) { *listener_.lock() = std::move(listener); }

std::shared_ptr<RosterListener> RosterService::listener() { return *listener_.lock(); }

void RosterService::notify_listener() {
  if (!running_.load()) return;
  std::shared_ptr<RosterListener> l = listener();
  if (!l) return;
  auto list = snapshot();
  if (list) l->on_roster_updated(std::move(*list));
}

std::vector<std::shared_ptr<RosterFollower>> RosterService::followers() {
  std::vector<std::shared_ptr<RosterFollower>> out;
  auto held = followers_.lock();
  std::erase_if(*held, [](const std::weak_ptr<RosterFollower>& f) { return f.expired(); });
  for (const auto& f : *held)
    if (auto live = f.lock()) out.push_back(std::move(live));
  return out;
}

void RosterService::follow(std::weak_ptr<RosterFollower> follower) { followers_.lock()->push_back(std::move(follower)); }

// The followers are told whether or not the service runs: each decides for
// itself what a change means once it has stopped.
void RosterService::roster_changed() {
  for (const auto& f : followers()) f->roster_changed();
  notify_listener();
}

void RosterService::account_revoked(const std::string& account_id, const std::string& label) {
  for (const auto& f : followers()) f->account_revoked();
  if (auto l = listener()) l->on_account_revoked(account_id, label);
}

}  // namespace pn::roster_service
