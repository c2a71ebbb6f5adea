#include "domain/crypto/contact_lookup.hpp"

#include <algorithm>
#include <limits>

#include "domain/crypto/encoding.hpp"

namespace pn::contact_store {

std::string truncate_to_128(std::string_view text) {
  if (text.size() <= kHandleMaxBytes) return std::string(text);
  std::size_t cut = kHandleMaxBytes;
  // Back off continuation bytes so the cut falls before the character they belong to.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::optional<ContactRecord> decode_contact(std::string_view account_id, const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  ContactRecord out;

  const auto level = value.find("level");
  if (level == value.end() || !level->is_string()) return std::nullopt;
  const auto& level_text = level->get_ref<const std::string&>();
  if (level_text == "friend") out.level = ContactLevel::Friend;
  else if (level_text == "blocked") out.level = ContactLevel::Blocked;
  else if (level_text == "removed") out.level = ContactLevel::Removed;
  else return std::nullopt;

  if (const auto key = value.find("pubkey"); key != value.end() && key->is_string()) {
    const auto bytes = encoding::base64_decode(key->get_ref<const std::string&>());
    if (!bytes || bytes->size() != 32) return std::nullopt;
    std::copy(bytes->begin(), bytes->end(), out.account_key.begin());
  }

  if (const auto handle = value.find("handle"); handle != value.end() && handle->is_string())
    out.handle = truncate_to_128(handle->get_ref<const std::string&>());

  if (const auto created = value.find("created_at"); created != value.end()) {
    if (created->is_number_integer() && !created->is_number_unsigned()) out.created_at = created->get<std::int64_t>();
    else if (created->is_number_unsigned() &&
             created->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      out.created_at = static_cast<std::int64_t>(created->get<std::uint64_t>());
  }

  if (const auto aa = value.find("auto_accept"); aa != value.end() && aa->is_boolean()) out.auto_accept = aa->get<bool>();

  if (const auto acl = value.find("device_acl"); acl != value.end() && acl->is_array()) {
    for (const auto& item : *acl) {
      if (out.device_acl.size() == kAclMaxEntries) break;
      if (!item.is_string()) continue;
      const auto& id = item.get_ref<const std::string&>();
      if (id.empty() || id.size() > kAclIdMaxBytes) continue;
      out.device_acl.push_back(id);
    }
  }

  out.account_id = std::string(account_id);
  return out;
}

}  // namespace pn::contact_store
