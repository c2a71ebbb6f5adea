#pragma once
// What the Bluetooth LE service asks of the program around it
// (`BleContext`), and what the certificate exchanges of its links read of
// this device and its friends (`CertLinkContext`, which `CertLinkSources`
// reads where it lives). Who a peer is the service asks of the peers
// service, which conn is whose of the pairing service's link book.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "services/nearby/same_account/kex_responder.hpp"
#include "services/sessions/outbound/cert_kex.hpp"
#include "wires/ble/friend_dial.hpp"

namespace pn::ble_service {

class BleContext {
 public:
  virtual ~BleContext() = default;
  // The page re-reads the plane state.
  virtual void settings_changed() = 0;
  // How long the app has been in the background; nothing in the foreground.
  virtual std::optional<std::int64_t> background_for_ms() = 0;
  // The friend's device whose friend-dial tag this is.
  virtual std::optional<wires::ble::FriendDialMatch> match_friend_tag(const std::string& tag) = 0;
  // A key exchange proved the device to belong to the account.
  virtual void prove_device_account(const std::string& device_id, const std::string& account_id) = 0;
  // The unified device list resolves an ordinary sighting of a beacon (its
  // 8 token bytes as carried), and an authenticated control wire coming up.
  virtual void sighting(const std::string& conn_id, const std::array<std::uint8_t, 8>& token, std::int16_t rssi,
                        bool visible_beacon) = 0;
  virtual void wire_up(const std::string& device_id, bool sibling_authenticated) = 0;
  // Runs a task on the core runtime until it ends or the program closes.
  virtual void spawn(boost::asio::awaitable<void> task) = 0;
};

class CertLinkContext {
 public:
  virtual ~CertLinkContext() = default;
  // This device's identity as the opener of a certificate exchange.
  virtual Result<outbound::KexIdentity> kex_identity() = 0;
  // This device as the answer to a certificate hello (its account key is the
  // one a peer's hello is checked under); nothing without an account
  // identity, a device certificate and a nearby identity.
  virtual std::optional<nearby::same_account_kex::LocalHelloIdentity> hello_identity() = 0;
  // This device's account; nothing without one.
  virtual std::optional<std::string> own_account_id() = 0;
  // The friend-level contacts' account keys, in the contacts' order.
  virtual std::vector<std::pair<std::string, crypto::PublicKey32>> friend_account_keys() = 0;
  // The contact record of the friend is a friend's and its device list names this device.
  virtual bool friend_acl_names_this_device(const std::string& friend_account) = 0;
  // This device's friend-dial tag for the friend's account key, 16 hex characters.
  virtual Result<std::string> friend_dial_tag(const crypto::PublicKey32& friend_account_key) = 0;
  // The friend's device whose friend-dial tag this is.
  virtual std::optional<wires::ble::FriendDialMatch> match_friend_tag(const std::string& tag) = 0;
  // A key exchange proved the device to belong to the account.
  virtual void prove_device_account(const std::string& device_id, const std::string& account_id) = 0;
  // Runs a task on the core runtime until it ends or the program closes.
  virtual void spawn(boost::asio::awaitable<void> task) = 0;
};

}  // namespace pn::ble_service
