#pragma once
// This account's roster as the session's services and verbs read it: the
// store opened on first use and kept in its slot, its snapshot, the
// (id, name) pairs of its certificates, the listener the page gets the
// roster through, and the services that follow the roster's changes.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "identity/cert/device_cert.hpp"
#include "identity/roster_store.hpp"
#include "session/roster/roster_verbs.hpp"

namespace pn {
class IdentityManager;
}  // namespace pn

namespace pn::roster_service {

// The roster as devices learnt elsewhere (the account server's verified
// roster) join it.
class RosterAdditions {
 public:
  virtual ~RosterAdditions() = default;
  // Each certificate through the roster's merge, as an enrolled device's;
  // whether the roster changed.
  virtual Result<bool> add_certs(const std::vector<SignedCertBody>& certs, std::int64_t now_ms) = 0;
};

// A service that follows the roster's changes; told before the page's listener.
class RosterFollower {
 public:
  virtual ~RosterFollower() = default;
  // A device may have come or gone.
  virtual void roster_changed() = 0;
  // This device was revoked from the account.
  virtual void account_revoked() = 0;
};

// Who follows the roster's changes.
class RosterFollowers {
 public:
  virtual ~RosterFollowers() = default;
  // Told of every change from now on, in the order it came, until it is gone.
  virtual void follow(std::weak_ptr<RosterFollower> follower) = 0;
};

class RosterService final : public RosterVerbs,
                            public RosterAdditions,
                            public RosterFollowers {
 public:
  // `opened` is the store the open read, when this device has an identity.
  RosterService(std::shared_ptr<IdentityManager> identity, std::filesystem::path data_dir,
                std::shared_ptr<RosterStore> opened);
  RosterService(const RosterService&) = delete;
  RosterService& operator=(const RosterService&) = delete;

  void start();
  // The listener hears nothing more.
  void async_stop();

  // The slot the store is kept in, for those that reopen or empty it.
  RosterCache& cache() override { return cache_; }
  // The store, opened on first use; NoAccount without an identity.
  Result<std::shared_ptr<RosterStore>> store() override;
  // This device first, then the others by id.
  Result<std::vector<SignedCertBody>> snapshot() override;
  std::vector<std::pair<std::string, std::string>> cert_ids() override;
  Result<bool> add_certs(const std::vector<SignedCertBody>& certs, std::int64_t now_ms) override;

  void roster_changed() override;
  void account_revoked(const std::string& account_id, const std::string& label) override;
  void follow(std::weak_ptr<RosterFollower> follower) override;

  void set_listener(std::shared_ptr<RosterListener> listener) override;
  std::shared_ptr<RosterListener> listener();
  // The listener, when one is set, gets the roster as it stands.
  void notify_listener();

 private:
  // The followers still there, in the order they came.
  std::vector<std::shared_ptr<RosterFollower>> followers();

  const std::shared_ptr<IdentityManager> identity_;
  const std::filesystem::path data_dir_;
  RosterCache cache_{"roster lock"};
  Mutex<std::shared_ptr<RosterListener>> listener_{"roster listener lock"};
  Mutex<std::vector<std::weak_ptr<RosterFollower>>> followers_{"roster followers lock"};
  std::atomic<bool> running_{false};
};

}  // namespace pn::roster_service
