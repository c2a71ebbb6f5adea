#pragma once
// The narrow interfaces of the peers service, one per kind of question: who
// a device or account is to this one (`Relations`), the records that prove
// it (`Keys`) and where it is (`Addresses`). A service takes the ones it asks.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"
#include "session/peers/relation.hpp"

namespace pn::peers {

class Relations {
 public:
  virtual ~Relations() = default;
  // Paired, this account's or a friend's; nothing for a stranger.
  virtual std::optional<PeerClass> classify(const std::string& device_id) = 0;
  virtual bool revoked(const std::string& device_id) = 0;
  virtual std::set<std::string> revoked_devices() = 0;
  // Another, non-revoked device of this account's roster, else UnknownDevice.
  virtual Status check_own_device(const std::string& device_id) = 0;
  // In the roster with a certificate that decodes, this device included.
  virtual bool in_roster(const std::string& device_id) = 0;
  // Those devices, in roster order (this one first).
  virtual std::vector<std::string> roster_devices() = 0;
  // This account's other devices, without revoked ones, in roster order.
  virtual std::vector<std::string> sibling_device_ids() = 0;
  // This account for its devices, a friend's for a friend's device, else the
  // account a key exchange proved; nothing for a blocked account.
  virtual std::optional<std::string> account_of_device(const std::string& device_id) = 0;
  // This device's own account, a contact (with its record), or unknown.
  virtual AccountRelation account_relation(const std::string& account_id) = 0;
  // The friend accounts in key order, each with the devices known for it.
  virtual std::vector<std::pair<std::string, std::vector<std::string>>> friend_devices() = 0;
  virtual bool unpair_guarded(const std::string& device_id) = 0;
  // The error for a device no pairing stands for.
  virtual PnError unpaired_peer_error(const std::string& device_id) = 0;
  // Whether the device may be dialled over Bluetooth LE: trusted and neither
  // revoked nor just unpaired, or one a transfer runs with (even revoked).
  virtual bool ble_trust(const std::string& device_id) = 0;
};

class Keys {
 public:
  virtual ~Keys() = default;
  // Its completed pairing.
  virtual std::optional<PairingRecord> pairing(const std::string& device_id) = 0;
  // Its pairing, else its live quick share.
  virtual std::optional<NearbyRecord> nearby_record(const std::string& device_id) = 0;
  virtual std::optional<std::array<std::uint8_t, 32>> pairing_key(const std::string& device_id) = 0;
  virtual std::vector<std::string> paired_ids() = 0;
  // Every record a nearby session may run under: the completed pairings,
  // then the live quick shares'.
  virtual std::vector<PairingRecord> nearby_records() = 0;
  // The key a friend's device is listed with.
  virtual std::optional<std::array<std::uint8_t, 32>> friend_device_key(const std::string& device_id) = 0;
  // The friend account the device is listed under, with that key when known.
  virtual std::optional<FriendDeviceEntry> friend_device(const std::string& device_id) = 0;
  // The account key a friend is pinned with; nothing for an account that is
  // not a friend (blocked, removed, unknown).
  virtual std::optional<std::array<std::uint8_t, 32>> friend_account_key(const std::string& account_id) = 0;
  // The device key of each device this one trusts, with its id: the paired
  // devices', then those of this account's roster (this one included) by
  // their certificates, then the friends' devices listed with a key.
  virtual std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> device_keys() = 0;
};

class Addresses {
 public:
  virtual ~Addresses() = default;
  // Where a send dials the device on the LAN, in order: the address pairing
  // verified, the address book's, a live quick share's host, then every
  // address an announce named (marked as candidates).
  virtual std::vector<DialAddr> control_dial_order(const std::string& device_id) = 0;
  // The one control address of the send's LAN rung: pairing's, the book's, a
  // quick share's host, then what an announce gave.
  virtual std::optional<boost::asio::ip::tcp::endpoint> control_addr(const std::string& device_id) = 0;
  // The pairing's own addresses first (verified, then announced), on the
  // control port, then the book's: where pair-state traffic goes.
  virtual std::optional<boost::asio::ip::tcp::endpoint> pairing_control_addr(const std::string& device_id) = 0;
  virtual std::optional<boost::asio::ip::tcp::endpoint> pairing_addr(const std::string& device_id) = 0;
  // The fresh LAN address book entry on the control port, and on the data plane's.
  virtual std::optional<boost::asio::ip::tcp::endpoint> book_control_addr(const std::string& device_id) = 0;
  virtual std::optional<boost::asio::ip::tcp::endpoint> lan_data_addr(const std::string& device_id) = 0;
  virtual std::vector<boost::asio::ip::tcp::endpoint> sightings(const std::string& device_id) = 0;
  // Only related devices (paired, this account's, friends') are in the book.
  virtual bool book_accepts(const std::string& device_id) = 0;
  virtual void remember_lan_address(const std::string& device_id, const boost::asio::ip::address& ip,
                                    std::int64_t now_ms) = 0;
  // The device whose pairing verified this address (a v4-mapped address as
  // its IPv4 one): what a front door gives precedence to.
  virtual std::optional<std::string> verified_at(const boost::asio::ip::address& ip) = 0;
  // The BLE link the device was last reached on, and the device a BLE
  // link's conn id belongs to.
  virtual std::optional<std::string> ble_handle(const std::string& device_id) = 0;
  virtual std::optional<std::string> ble_conn_peer(const std::string& conn_id) = 0;
  // The address only an announce gave for the device goes when it is `addr`
  // (a dial there failed); a verified one stays.
  virtual void forget_announced(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr) = 0;
};

// The three at once, for a service that asks each kind of question.
struct PeerViews {
  std::shared_ptr<Relations> relations;
  std::shared_ptr<Keys> keys;
  std::shared_ptr<Addresses> addresses;
};

// The views of one object that answers all three (the peers service, a test's fake).
template <class P>
PeerViews views_of(const std::shared_ptr<P>& peers) {
  return PeerViews{peers, peers, peers};
}

}  // namespace pn::peers
