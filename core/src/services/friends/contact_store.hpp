#pragma once
// The contacts store (contacts.json): one synced "contact." field per other
// account, and the friend device map ("friend_devices.<account>.json"). The
// friends service owns their changes; the session loads them and reads them.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/record/stores.hpp"

namespace pn {

inline constexpr std::string_view kContactsFile = "contacts.json";
inline constexpr std::string_view kContactFieldPrefix = "contact.";

struct ContactStore {
  std::map<std::string, VersionedField> fields;  // "contact." + account id
  std::string owner_account;                     // empty: not stamped yet
  std::set<std::string> dirty;                   // not persisted
  friend bool operator==(const ContactStore&, const ContactStore&) = default;
};

enum class ContactLevel : std::uint8_t { Friend, Blocked, Removed };

struct ContactRecord {
  std::string account_id;
  ContactLevel level = ContactLevel::Friend;
  std::array<std::uint8_t, 32> pubkey{};
  std::string handle;
  std::int64_t created_at = 0;
  bool auto_accept = false;
  std::vector<std::string> device_acl;
};

// A friend's devices: each device id with its X25519 key when known.
using FriendDevice = std::pair<std::string, std::optional<std::array<std::uint8_t, 32>>>;
using FriendDeviceMap = std::map<std::string, std::vector<FriendDevice>>;

// "friend_devices." + account id + ".json" (the id empty without an account).
std::string friend_devices_file(std::string_view account_id);

namespace contact_store {

// The record is named from the root: domain/crypto/contact_lookup.hpp has
// one of the same name in this namespace, which would win when included first.

// The decoded record of the account's field, "removed" ones included;
// nothing when there is no field or it does not decode.
std::optional<::pn::ContactRecord> get_raw(const ContactStore& store, std::string_view account_id);
// The record a contact field's value holds, "removed" ones included.
std::optional<::pn::ContactRecord> decode(std::string_view account_id, const nlohmann::ordered_json& value);
// As get_raw, without "removed" records.
std::optional<::pn::ContactRecord> get(const ContactStore& store, std::string_view account_id);
bool is_blocked(const ContactStore& store, std::string_view account_id);

}  // namespace contact_store
}  // namespace pn

namespace pn::record {

template <>
struct Describe<ContactStore> {
  static constexpr auto record = make_record<ContactStore>(
      "ContactStore", required("fields", &ContactStore::fields), defaulted("owner_account", &ContactStore::owner_account));
};

}  // namespace pn::record
