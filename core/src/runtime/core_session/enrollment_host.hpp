#pragma once
// The enrollment host: the twelve operations through which the device
// enrollment service reaches the core session. Each hands out one part of
// the session unchanged or forwards to a session verb; none keeps state.
// IdentityEnrollmentHost fills the slots over the identity's own parts; the
// core session's host (CoreSession::enrollment_host) derives from it and
// fills the rest.

#include <cstdint>
#include <functional>
#include <memory>

#include "domain/pn_error.hpp"
#include "identity/keystore/store.hpp"
#include "identity/manager.hpp"
#include "identity/roster_store.hpp"
#include "services/account_link/link_state.hpp"

namespace pn {

class SafeRuntime;
struct NearbyRegistries;
struct BleRegistries;
namespace lan_discovery {
class DiscoverySocket;
}

// A change to the stored account link, given the current time in Unix
// milliseconds; true when it changed something.
using LinkChange = std::function<bool(LinkState& link, std::int64_t now_ms)>;

namespace core_session {

// CoreSession::identity: this device's account identity (NoAccount without
// key material or with a zero account seed).
Result<AccountIdentity> identity(const IdentityManager& manager);

// CoreSession::roster: the cached store, else the one opened and cached when
// the identity manager holds an identity; NoAccount otherwise.
Result<std::shared_ptr<RosterStore>> roster(RosterCache& cache, const IdentityManager& manager);

}  // namespace core_session

namespace enrollment {

class EnrollmentHost {
 public:
  virtual ~EnrollmentHost() = default;
  virtual Keystore& keystore() = 0;                                            // 0
  virtual RosterCache& roster_cache() = 0;                                     // 1
  virtual const std::shared_ptr<IdentityManager>& identity_manager() = 0;      // 2
  virtual Result<AccountIdentity> identity() = 0;                              // 3
  virtual Result<std::shared_ptr<RosterStore>> roster() = 0;                   // 4
  // A snapshot of the account link.
  virtual LinkState server_link_status() = 0;                                  // 5
  virtual SafeRuntime& runtime() = 0;                                          // 6
  virtual NearbyRegistries& nearby_state() = 0;                                // 7
  // The part held next to the nearby state: the BLE registries.
  virtual BleRegistries& ble_state() = 0;                                      // 8
  virtual Result<std::shared_ptr<lan_discovery::DiscoverySocket>> open_discovery_socket(std::uint16_t port) = 0;  // 9
  // Applies the change to server_link.json, writes it back when it changed
  // something and empties the link memo; the write's error, else whether it changed.
  virtual Result<bool> apply_link_change(const LinkChange& change) = 0;       // 10
  // The device now holds another account: starts the account-change
  // follow-up (registration, signalling) without waiting for it.
  virtual void account_changed() = 0;                                          // 11
};

// Slots 0 to 4 over the identity's parts, borrowed for the host's life.
class IdentityEnrollmentHost : public EnrollmentHost {
 public:
  IdentityEnrollmentHost(std::shared_ptr<IdentityManager> identity, RosterCache& roster_cache)
      : identity_(std::move(identity)), roster_cache_(roster_cache) {}

  Keystore& keystore() override { return *identity_->keystore(); }
  RosterCache& roster_cache() override { return roster_cache_; }
  const std::shared_ptr<IdentityManager>& identity_manager() override { return identity_; }
  Result<AccountIdentity> identity() override { return core_session::identity(*identity_); }
  Result<std::shared_ptr<RosterStore>> roster() override { return core_session::roster(roster_cache_, *identity_); }

 private:
  std::shared_ptr<IdentityManager> identity_;
  RosterCache& roster_cache_;
};

}  // namespace enrollment
}  // namespace pn
