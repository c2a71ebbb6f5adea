#pragma once
// What the peers service reads: the stores that hold what is known of a
// device or an account stay where they live, and the service reads them
// here, split by store (the account's, and the nearby ones).

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "session/peers/relation.hpp"

namespace pn::peers {

// The identity, the roster, the revocations, the contacts and what is
// known of friends' devices.
class AccountBooks {
 public:
  virtual ~AccountBooks() = default;
  // Nothing without an account.
  virtual std::optional<OwnIds> own_ids() = 0;
  // Nothing without a roster.
  virtual std::optional<RosterView> roster() = 0;
  // This account's devices retired by the server.
  virtual std::set<std::string> revoked_devices() = 0;
  // The contact record of an account ("removed" ones not).
  virtual std::optional<ContactRecord> contact(const std::string& account_id) = 0;
  virtual bool blocked(const std::string& account_id) = 0;
  // A friendship with the account ended here: its contact is a tombstone.
  virtual bool friendship_ended(const std::string& account_id) = 0;
  // The accounts of friend-level contacts, in key order.
  virtual std::vector<std::string> friend_accounts() = 0;
  // The devices known for a friend account, in the order they were listed.
  virtual std::vector<std::string> friend_device_ids(const std::string& account_id) = 0;
  // The friend account the device is listed under.
  virtual std::optional<FriendDeviceEntry> friend_device(const std::string& device_id) = 0;
  // Every device listed under a friend account with its key, account by account.
  virtual std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> friend_device_keys() = 0;
  // The account a key exchange proved the device to belong to.
  virtual std::optional<std::string> proven_account(const std::string& device_id) = 0;
};

// The pairing records and addresses, live quick shares, the LAN address
// book, the LAN sightings and the BLE links remembered for devices.
class NearbyBooks {
 public:
  virtual ~NearbyBooks() = default;
  virtual std::optional<PairingRecord> pairing_record(const std::string& device_id) = 0;
  virtual std::vector<std::string> paired_ids() = 0;
  // Every record a nearby session may run under: the completed pairings,
  // then the live quick shares' (looking them over is no activity).
  virtual std::vector<PairingRecord> nearby_records() = 0;
  // Looking one up counts as the quick share's activity.
  virtual std::optional<QuickShareRecord> quick_share_record(const std::string& device_id) = 0;
  // Unpaired a short while ago: a pairing must be made again.
  virtual bool unpair_guarded(const std::string& device_id) = 0;
  // The control address the pairing verified, and one only an announce gave.
  virtual std::optional<boost::asio::ip::tcp::endpoint> pairing_addr(const std::string& device_id) = 0;
  virtual std::optional<boost::asio::ip::tcp::endpoint> unverified_addr(const std::string& device_id) = 0;
  // The device's fresh LAN address book entry, with `port`.
  virtual std::optional<boost::asio::ip::tcp::endpoint> book_addr(const std::string& device_id,
                                                                  std::uint16_t port) = 0;
  virtual void remember_in_book(const std::string& device_id, const boost::asio::ip::address& ip,
                                std::int64_t now_ms) = 0;
  // The addresses announces named for the device, first heard first.
  virtual std::vector<boost::asio::ip::tcp::endpoint> sightings(const std::string& device_id) = 0;
  // A transfer with the device is under way.
  virtual bool transfer_running(const std::string& device_id) = 0;
  // The device whose pairing verified this address.
  virtual std::optional<std::string> verified_at(const boost::asio::ip::address& ip) = 0;
  // The BLE link remembered for the device, and the device remembered for a link.
  virtual std::optional<std::string> ble_handle(const std::string& device_id) = 0;
  virtual std::optional<std::string> ble_conn_peer(const std::string& conn_id) = 0;
  // The unverified address, when it is `addr`, goes.
  virtual void drop_unverified(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr) = 0;
};

}  // namespace pn::peers
