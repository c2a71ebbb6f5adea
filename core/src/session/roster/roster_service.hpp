#pragma once
// This account's roster as the session's services and verbs read it: the
// store opened on first use and kept in its slot, its snapshot, the
// (id, name) pairs of its certificates, and the listener the page gets the
// roster through.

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

namespace pn {

class IdentityManager;

class RosterListener {
 public:
  virtual ~RosterListener() = default;
  virtual void on_roster_updated(std::vector<SignedCertBody> devices) = 0;
  // This device was revoked from the account (its id and handle).
  virtual void on_account_revoked(std::string account_id, std::string handle) = 0;
};

}  // namespace pn

namespace pn::roster_service {

// The roster's certified names, as the rows of this account's devices take them.
class RosterNames {
 public:
  virtual ~RosterNames() = default;
  // (device id, certified name) in roster order; certificates that do not
  // decode are left out; an unreadable roster gives none.
  virtual std::vector<std::pair<std::string, std::string>> cert_ids() = 0;
};

class RosterService final : public RosterNames {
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
  RosterCache& cache() { return cache_; }
  // The store, opened on first use; NoAccount without an identity.
  Result<std::shared_ptr<RosterStore>> store();
  // This device first, then the others by id.
  Result<std::vector<SignedCertBody>> snapshot();
  std::vector<std::pair<std::string, std::string>> cert_ids() override;

  void set_listener(std::shared_ptr<RosterListener> listener);
  std::shared_ptr<RosterListener> listener();
  // The listener, when one is set, gets the roster as it stands.
  void notify_listener();

 private:
  const std::shared_ptr<IdentityManager> identity_;
  const std::filesystem::path data_dir_;
  RosterCache cache_{"roster lock"};
  Mutex<std::shared_ptr<RosterListener>> listener_{"roster listener lock"};
  std::atomic<bool> running_{false};
};

}  // namespace pn::roster_service
