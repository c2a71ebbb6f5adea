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
#include "services/friends/service_error.hpp"

namespace pn {

inline constexpr std::string_view kContactsFile = "contacts.json";
inline constexpr std::string_view kContactFieldPrefix = "contact.";
// Fields the store holds before a new account is refused (a pin, a synced
// contact); a tombstone keeps its place.
inline constexpr std::size_t kContactFieldCap = 2048;
inline constexpr std::size_t kHandleMaxBytes = 128;
inline constexpr std::size_t kAclMaxEntries = 256;
inline constexpr std::size_t kAclIdMaxBytes = 128;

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
  friend bool operator==(const ContactRecord&, const ContactRecord&) = default;
};

// "friend", "blocked", "removed".
std::string_view level_text(ContactLevel level);

// A friend's devices: each device id with its X25519 key when known.
using FriendDevice = std::pair<std::string, std::optional<std::array<std::uint8_t, 32>>>;
using FriendDeviceMap = std::map<std::string, std::vector<FriendDevice>>;

// "friend_devices." + account id + ".json" (the id empty without an account).
std::string friend_devices_file(std::string_view account_id);

namespace contact_store {

// The record is named from the root: domain/crypto/contact_lookup.hpp has
// one of the same name in this namespace, which would win when included first
// (the level too).

// The decoded record of the account's field, "removed" ones included;
// nothing when there is no field or it does not decode.
std::optional<::pn::ContactRecord> get_raw(const ContactStore& store, std::string_view account_id);
// The record a contact field's value holds, "removed" ones included.
std::optional<::pn::ContactRecord> decode(std::string_view account_id, const nlohmann::ordered_json& value);
// As get_raw, without "removed" records.
std::optional<::pn::ContactRecord> get(const ContactStore& store, std::string_view account_id);
bool is_blocked(const ContactStore& store, std::string_view account_id);
// The level of a record that is not "removed".
std::optional<::pn::ContactLevel> level_of(const ContactStore& store, std::string_view account_id);
// The whole record of a friend-level contact, else NotAFriend.
friends::ServiceResult<::pn::ContactRecord> require_contact(const ContactStore& store, std::string_view account_id);
// The pinned key of a friend-level contact, else NotAFriend.
friends::ServiceResult<std::array<std::uint8_t, 32>> account_pubkey(const ContactStore& store,
                                                                     std::string_view account_id);
// The accounts of the friend-level records, in key order.
std::vector<std::string> friend_account_ids(const ContactStore& store);
// Replaces a friend's access list (clamped as the decoder reads it), else
// NotAFriend and nothing changes.
friends::ServiceResult<void> set_device_acl(ContactStore& store, std::string_view account_id,
                                            const std::vector<std::string>& device_ids, std::int64_t ts,
                                            const std::string& writer);

}  // namespace contact_store

namespace friends {

// The six members in byte order; `pubkey` in padded standard base64.
nlohmann::ordered_json contact_to_json(const ContactRecord& record);
// The ids of 1 to 128 bytes, in order, at most 256 of them.
std::vector<std::string> clamp_acl(const std::vector<std::string>& ids);
// Writes the record as its field: the old revision plus one (1 for a new
// key), `ts` and `writer`; the key is marked dirty. Nothing is persisted.
void merge_contact_field(ContactStore& store, const ContactRecord& record, std::int64_t ts, const std::string& writer);
// Ends a relation: a "removed" record stays as it is; a missing or
// undecodable field, or a key-less block, goes (and leaves the dirty keys);
// a friend or a keyed block becomes a "removed" tombstone keeping its key
// and creation time.
void tombstone_contact(ContactStore& store, std::string_view account_id, std::int64_t ts, const std::string& writer);
// A "blocked" record: a record that is not removed keeps its key, time,
// handle, list and flag; otherwise the key is zero and the time now. A
// key-less block leaves the dirty keys again: it stays on this device.
void block_contact(ContactStore& store, std::string_view account_id, std::int64_t now, const std::string& writer);
// Who asks for a pin: the user accepting a request, or the refresh and the
// pushes healing what the server lists.
enum class PinAsker : std::uint8_t { UserAccepted, SelfHeal };
enum class PinOutcome : std::uint8_t { Pinned, KeptBlocked };

// Trust on first use. A friend pinned under another key (a zero key
// included) is PinMismatch, and so is a block that carries another key; a
// new account past the cap is ContactStoreFull. Only the user's acceptance
// turns a block into a friend: the self-heal leaves it blocked. Otherwise a
// "friend" record under the key, keeping the time, handle, flag and list of
// a record that is not removed.
ServiceResult<PinOutcome> pin_friend_key(ContactStore& store, std::string_view account_id,
                                         const std::array<std::uint8_t, 32>& pubkey, std::int64_t now,
                                         const std::string& writer, PinAsker asker);

}  // namespace friends
}  // namespace pn

namespace pn::record {

template <>
struct Describe<ContactStore> {
  static constexpr auto record = make_record<ContactStore>(
      "ContactStore", required("fields", &ContactStore::fields), defaulted("owner_account", &ContactStore::owner_account));
};

}  // namespace pn::record
