#include "services/friends/contact_store.hpp"

#include "domain/crypto/encoding.hpp"

namespace pn {

std::string friend_devices_file(std::string_view account_id) {
  return "friend_devices." + std::string(account_id) + ".json";
}

namespace contact_store {

namespace {

std::string cut_at_char_boundary(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::optional<ContactRecord> get_raw(const ContactStore& store, std::string_view account_id) {
  auto it = store.fields.find(std::string(kContactFieldPrefix) + std::string(account_id));
  if (it == store.fields.end()) return std::nullopt;
  return decode(account_id, it->second.value);
}

std::optional<ContactRecord> decode(std::string_view account_id, const nlohmann::ordered_json& v) {
  if (!v.is_object()) return std::nullopt;
  auto level = v.find("level");
  if (level == v.end() || !level->is_string()) return std::nullopt;
  ContactRecord r;
  r.account_id = std::string(account_id);
  const auto& lv = level->get_ref<const std::string&>();
  if (lv == "friend")
    r.level = ContactLevel::Friend;
  else if (lv == "blocked")
    r.level = ContactLevel::Blocked;
  else if (lv == "removed")
    r.level = ContactLevel::Removed;
  else
    return std::nullopt;
  if (auto pk = v.find("pubkey"); pk != v.end() && pk->is_string()) {
    auto bytes = encoding::base64_decode(pk->get_ref<const std::string&>());
    if (!bytes || bytes->size() != 32) return std::nullopt;
    std::copy(bytes->begin(), bytes->end(), r.pubkey.begin());
  }
  if (auto h = v.find("handle"); h != v.end() && h->is_string())
    r.handle = cut_at_char_boundary(h->get_ref<const std::string&>(), 128);
  if (auto c = v.find("created_at"); c != v.end() && c->is_number_integer()) {
    if (c->is_number_unsigned()) {
      const auto u = c->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) r.created_at = static_cast<std::int64_t>(u);
    } else {
      r.created_at = c->get<std::int64_t>();
    }
  }
  if (auto a = v.find("auto_accept"); a != v.end() && a->is_boolean()) r.auto_accept = a->get<bool>();
  if (auto acl = v.find("device_acl"); acl != v.end() && acl->is_array()) {
    for (const auto& e : *acl) {
      if (r.device_acl.size() >= 256) break;
      if (!e.is_string()) continue;
      const auto& s = e.get_ref<const std::string&>();
      if (s.empty() || s.size() > 128) continue;
      r.device_acl.push_back(s);
    }
  }
  return r;
}

std::optional<ContactRecord> get(const ContactStore& store, std::string_view account_id) {
  auto r = get_raw(store, account_id);
  if (r && r->level == ContactLevel::Removed) return std::nullopt;
  return r;
}

bool is_blocked(const ContactStore& store, std::string_view account_id) {
  auto r = get(store, account_id);
  return r && r->level == ContactLevel::Blocked;
}

}  // namespace contact_store
}  // namespace pn
