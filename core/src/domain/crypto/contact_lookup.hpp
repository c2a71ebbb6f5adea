#pragma once
// Reading a contact out of the contact store's synced field map: the field
// "contact." + account id holds a JSON object, decoded leniently (a member
// of the wrong kind takes its default) but never with a malformed key.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/record/stores.hpp"

namespace pn::contact_store {

enum class ContactLevel : std::uint8_t { Friend, Blocked, Removed };

inline constexpr std::size_t kHandleMaxBytes = 128;
inline constexpr std::size_t kAclMaxEntries = 256;
inline constexpr std::size_t kAclIdMaxBytes = 128;

struct ContactRecord {
  std::string account_id;
  ContactLevel level = ContactLevel::Friend;
  crypto::PublicKey32 account_key{};  // all zero when the field carries none
  std::string handle;
  std::int64_t created_at = 0;
  bool auto_accept = false;
  std::vector<std::string> device_acl;
  friend bool operator==(const ContactRecord&, const ContactRecord&) = default;
};

// The field's value decoded, or nothing when it is not an object, its level
// is not exactly "friend", "blocked" or "removed", or its pubkey is a text
// that is not base64 of 32 bytes.
std::optional<ContactRecord> decode_contact(std::string_view account_id, const nlohmann::ordered_json& value);

// The longest prefix of at most 128 bytes that ends on a character boundary.
std::string truncate_to_128(std::string_view text);

inline const nlohmann::ordered_json& field_value(const nlohmann::ordered_json& v) { return v; }
inline const nlohmann::ordered_json& field_value(const VersionedField& f) { return f.value; }

// The contact's record at any level, removed included.
template <class FieldMap>
std::optional<ContactRecord> get_raw(const FieldMap& fields, std::string_view account_id) {
  const auto it = fields.find(std::string("contact.").append(account_id));
  if (it == fields.end()) return std::nullopt;
  return decode_contact(account_id, field_value(it->second));
}

// The contact's record unless it is at level removed.
template <class FieldMap>
std::optional<ContactRecord> get(const FieldMap& fields, std::string_view account_id) {
  auto record = get_raw(fields, account_id);
  if (record && record->level == ContactLevel::Removed) return std::nullopt;
  return record;
}

}  // namespace pn::contact_store
