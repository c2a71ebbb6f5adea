#pragma once
// What the core session needs of the services that sit around it, each as
// the narrow interface the session calls. The session builds without any of
// them; an absent one behaves as the service does when it has nothing
// configured (no signalling server, no account server, no radio).

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/routines/send_session_state.hpp"
#include "domain/wire/control/control_message.hpp"
#include "ports/ble_router.hpp"
#include "ports/local_candidates.hpp"
#include "ports/transfer_offer_listener.hpp"
#include "ports/unified_device_listener.hpp"
#include "services/friends/contact_store.hpp"
#include "session/nearby_send/send_view.hpp"
#include "session/peers/relation.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn {

// ---- nearby sending and receiving -------------------------------------------

// An outbound send session as diagnostics see it: `SendSession`
// (session/nearby_send/send_view.hpp).

// A running receive session (the session list holds weak handles to them).
class ReceiveSession {
 public:
  virtual ~ReceiveSession() = default;
};

// ---- account server and account services ------------------------------------

struct VerifiedDevice {
  std::string device_id;
  std::string name;
  std::string type;
};
struct VerifiedRevocation {
  std::string account_id;
  std::string device_id;
  std::int64_t revoked_at = 0;
  std::uint64_t roster_version = 0;
};
struct RosterHandle {
  std::string value;
  std::string kind;  // "email", "username", ...
  bool primary = false;
};
// The account roster after every certificate and revocation was checked
// under the account key (those that failed are left out).
struct VerifiedRoster {
  std::uint64_t version = 0;
  std::vector<VerifiedDevice> devices;
  std::vector<VerifiedRevocation> revocations;
  std::vector<RosterHandle> handles;
};

// A synced account field as the field sync leaves it: who wrote it and its value.
struct SyncedField {
  std::string writer;
  nlohmann::json value;
};
using SyncedFieldMap = std::map<std::string, SyncedField>;

struct DeviceCredentials {
  std::string device_id;
  crypto::SecretKey32 signing_seed;
};

template <class T>
using ServerResult = std::expected<T, ServerApiError>;

// The account server as the session's verbs reach it.
class AccountServer {
 public:
  virtual ~AccountServer() = default;
  // Validates the configured base address (https://, or http:// to a
  // loopback host): the error of a bad one.
  virtual Status check_client() = 0;
  virtual boost::asio::awaitable<ServerResult<VerifiedRoster>> fetch_verified_roster(
      DeviceCredentials credentials, std::array<std::uint8_t, 32> account_pub) = 0;
  // One field-sync pass: pushes what the map holds, leaves the account's
  // synced fields (opened with the key material) in it.
  virtual boost::asio::awaitable<ServerResult<SyncedFieldMap>> field_sync_pass(
      std::string device_id, std::string account_id, crypto::SecretKey32 key_material, SyncedFieldMap fields,
      std::int64_t now_s) = 0;
};

// Each call blocks: never on a runtime thread.
class AccountServices {
 public:
  virtual ~AccountServices() = default;
  // Exchanges profiles with one device over a control wire, within its limit.
  virtual Status exchange_profile_with_peer(const std::string& device_id) = 0;
  // Delivers the account rotation record to a kept sibling.
  virtual Status deliver_rotation_to_sibling(const std::string& device_id) = 0;
};

// ---- signalling and presence ------------------------------------------------

class SignalClient {
 public:
  virtual ~SignalClient() = default;
  // Set while the client holds a registered connection to the server.
  virtual bool registered() const = 0;
};

class Presence {
 public:
  virtual ~Presence() = default;
  // Blocks until a client registered or failed: never on a runtime thread.
  virtual Status ensure_signal_client() = 0;
  virtual Status start_heartbeat() = 0;
  virtual void stop_heartbeat() = 0;
  virtual void stop_signal_client() = 0;
  virtual void kick_signal_on_foreground() = 0;
  // A relay listener for each roster device that has none yet (the roster
  // grew, or the device joined an account); nothing while no client runs.
  virtual void serve_roster_devices() = 0;
};

// ---- transfer offers ------------------------------------------------------------

// TransferOfferListener: ports/transfer_offer_listener.hpp.

// How a sender's account stands to this device: `AccountRelation`
// (session/peers/relation.hpp), which the peers service answers.

// The offer delivery seam (`OfferDelivery`, `RelayAnchor`): session/offers/offer_delivery.hpp.

// ---- device discovery ---------------------------------------------------------

// The unified device list as the roster verbs touch it.
class UnifiedDevices {
 public:
  virtual ~UnifiedDevices() = default;
  // The device ids of the rows that have one.
  virtual std::vector<std::string> device_ids() = 0;
  // Sets (online) or clears the relay presence of the device's row; an
  // online device may take the name as its display name.
  virtual void set_server_presence(const std::string& device_id, bool online, const std::string& name) = 0;
  // Drops the rows of a friend ("contact." + account id) after the local wipe.
  virtual void drop_friend_rows(const std::string& contact_key) = 0;
  // The rows as they stand, in no particular order (list_unified_devices).
  virtual std::vector<UnifiedDevice> snapshot() = 0;
  // Replaces the listener the changes are delivered to ("unified listener lock").
  virtual void set_listener(std::shared_ptr<UnifiedDeviceListener> listener) = 0;
};

// ---- the session's neighbours, all optional ----------------------------------

struct Neighbours {
  std::shared_ptr<AccountServer> account_server;
  std::shared_ptr<AccountServices> account_services;
  std::shared_ptr<LocalCandidateSource> local_candidates;
};

}  // namespace pn
