#pragma once
// What the peers service answers about a device or an account: how it
// stands to this device, the records that prove it and the addresses it is
// known at.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "services/friends/contact_store.hpp"
#include "services/pairing/pairing_record.hpp"

namespace pn {

// How an account stands to this device: its own, a contact (with its
// record), or unknown.
struct AccountRelation {
  enum class Kind : std::uint8_t { OwnAccount, Contact, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<ContactRecord> contact;  // with Contact
  // Unknown: a friendship with the account ended here (its tombstone).
  bool ended = false;
};

}  // namespace pn

namespace pn::peers {

// The control listener and the data plane of a device on the LAN.
inline constexpr std::uint16_t kLanControlPort = 53318;
inline constexpr std::uint16_t kLanDataPort = 53317;

// How a device stands to this one; nothing for a stranger. A device is
// taken in this order: paired, then this account's (revoked ones are not),
// then a friend's.
enum class PeerClass : std::uint8_t { Paired, SameAccount, Friend };

// This device's ids under its account.
struct OwnIds {
  std::string account_id;
  std::string device_id;
};

// The account's roster as the relations read it.
struct RosterView {
  std::string own_device_id;
  // Every device, this one first, then by id.
  std::vector<std::string> devices;
  // The devices whose certificate decodes, in the same order, and the
  // device keys those certificates carry.
  std::vector<std::string> certified;
  std::vector<std::array<std::uint8_t, 32>> certified_keys;
};

// A device listed under a friend account, with its key when known.
struct FriendDeviceEntry {
  std::string account_id;
  std::optional<std::array<std::uint8_t, 32>> key;
};

// A live quick share with a device: the record its ceremony made and the
// host it came from.
struct QuickShareRecord {
  PairingRecord record;
  std::optional<boost::asio::ip::tcp::endpoint> peer_addr;
};

// The record a nearby session with the device runs under: its pairing, else
// its live quick share.
struct NearbyRecord {
  PairingRecord record;
  std::optional<boost::asio::ip::tcp::endpoint> peer_addr;  // a quick share's
  bool quick_share = false;
};

// A LAN control address to dial, and whether only an announce named it.
struct DialAddr {
  boost::asio::ip::tcp::endpoint addr;
  bool candidate = false;
};

}  // namespace pn::peers
