#pragma once
// This account's roster as the page's commands, the tools and the services
// read it: its certified names, its snapshot, the store, the changes those
// who make them tell of, and the page's listener.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "domain/pn_error.hpp"
#include "identity/cert/device_cert.hpp"
#include "identity/roster_store.hpp"

namespace pn {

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

// The roster as a pass that rewrites the account's stores reads it.
class RosterSnapshot {
 public:
  virtual ~RosterSnapshot() = default;
  // This device first, then the others by id; NoAccount without an identity.
  virtual Result<std::vector<SignedCertBody>> snapshot() = 0;
};

// The roster's changes, as those who make them tell of them.
class RosterChanges {
 public:
  virtual ~RosterChanges() = default;
  // Every follower, then the page's listener with the roster as it stands
  // (the listener only while the service runs).
  virtual void roster_changed() = 0;
  // This device left the account (its id and handle): every follower, then
  // the page's listener.
  virtual void account_revoked(const std::string& account_id, const std::string& label) = 0;
};

// The store itself, for those that read or add to it directly.
class RosterStores {
 public:
  virtual ~RosterStores() = default;
  // The store, opened on first use; NoAccount without an identity.
  virtual Result<std::shared_ptr<RosterStore>> store() = 0;
  // The slot the store is kept in, for those that reopen or empty it.
  virtual RosterCache& cache() = 0;
};

// The roster as the page's commands and the tools reach it.
class RosterVerbs : public RosterNames, public RosterSnapshot, public RosterChanges, public RosterStores {
 public:
  // Replaces the listener the page gets the roster through ("roster listener lock").
  virtual void set_listener(std::shared_ptr<RosterListener> listener) = 0;
};

}  // namespace pn::roster_service
