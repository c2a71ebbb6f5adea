#include "services/discovery/nearby/announce.hpp"

#include <array>
#include <map>

#include <nlohmann/json.hpp>

#include "domain/record/json_value.hpp"

namespace pn::nearby {

namespace {

using record::Kind;
using record::Value;

// The member names of the account advert; either level naming one makes the
// datagram an account advert, never a nearby announce.
constexpr std::array<std::string_view, 8> kAdvertMembers = {"accountId", "pelAccount",  "cert",          "devicePub",
                                                            "enrollOffer", "enrollPort", "membershipSig", "nonceTs"};

bool names_advert_member(const Value& v) {
  if (v.kind != Kind::Object) return false;
  for (const auto& m : v.members)
    for (auto name : kAdvertMembers)
      if (m.key == name) return true;
  return false;
}

// The members of an object by name, a later repeat replacing an earlier one;
// or the elements of an array by position. Nothing when the value is
// neither, or an array of another length.
std::optional<std::map<std::string_view, const Value*>> fields_of(const Value& v,
                                                                std::span<const std::string_view> names) {
  std::map<std::string_view, const Value*> out;
  if (v.kind == Kind::Object) {
    for (const auto& m : v.members)
      for (auto name : names)
        if (m.key == name) out[name] = &m.value;
    return out;
  }
  if (v.kind == Kind::Array) {
    if (v.items.size() != names.size()) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) out[names[i]] = &v.items[i];
    return out;
  }
  return std::nullopt;
}

const Value* get(const std::map<std::string_view, const Value*>& f, std::string_view name) {
  auto it = f.find(name);
  return it == f.end() ? nullptr : it->second;
}

bool read_string(const std::map<std::string_view, const Value*>& f, std::string_view name, std::string& out) {
  const Value* v = get(f, name);
  if (v == nullptr || v->kind != Kind::String) return false;
  out = v->text;
  return true;
}

bool read_bool(const std::map<std::string_view, const Value*>& f, std::string_view name, bool& out) {
  const Value* v = get(f, name);
  if (v == nullptr || v->kind != Kind::Bool) return false;
  out = v->boolean;
  return true;
}

bool read_unsigned(const std::map<std::string_view, const Value*>& f, std::string_view name, std::uint64_t max,
                   std::uint64_t& out) {
  const Value* v = get(f, name);
  if (v == nullptr || v->kind != Kind::Unsigned || v->unsigned_value > max) return false;
  out = v->unsigned_value;
  return true;
}

// Absent and null are the same; another type is a decoding error.
bool read_optional_string(const std::map<std::string_view, const Value*>& f, std::string_view name,
                          std::optional<std::string>& out) {
  const Value* v = get(f, name);
  if (v == nullptr || v->is_null()) return true;
  if (v->kind != Kind::String) return false;
  out = v->text;
  return true;
}

bool read_optional_strings(const std::map<std::string_view, const Value*>& f, std::string_view name,
                           std::optional<std::vector<std::string>>& out) {
  const Value* v = get(f, name);
  if (v == nullptr || v->is_null()) return true;
  if (v->kind != Kind::Array) return false;
  std::vector<std::string> list;
  list.reserve(v->items.size());
  for (const auto& item : v->items) {
    if (item.kind != Kind::String) return false;
    list.push_back(item.text);
  }
  out = std::move(list);
  return true;
}

constexpr std::array<std::string_view, 10> kTop = {"alias",  "deviceType", "fingerprint", "protocol",      "port",
                                                   "announce", "nearby",   "pelNearby",   "identityToken", "friendTokens"};
constexpr std::array<std::string_view, 4> kPel = {"v", "deviceId", "type", "controlAddr"};

std::optional<NearbyAdvert> decode(const Value& root) {
  auto top = fields_of(root, kTop);
  if (!top) return std::nullopt;
  NearbyAdvert a;
  std::uint64_t port = 0;
  if (!read_string(*top, "alias", a.alias) || !read_string(*top, "deviceType", a.device_type) ||
      !read_string(*top, "fingerprint", a.fingerprint) || !read_string(*top, "protocol", a.protocol) ||
      !read_unsigned(*top, "port", 0xFFFF, port) || !read_bool(*top, "announce", a.announce) ||
      !read_bool(*top, "nearby", a.nearby))
    return std::nullopt;
  a.port = static_cast<std::uint16_t>(port);
  const Value* pel_value = get(*top, "pelNearby");
  if (pel_value == nullptr) return std::nullopt;
  auto pel = fields_of(*pel_value, kPel);
  if (!pel) return std::nullopt;
  std::uint64_t v = 0;
  if (!read_unsigned(*pel, "v", 0xFFFFFFFF, v) || !read_string(*pel, "deviceId", a.pel.device_id) ||
      !read_string(*pel, "type", a.pel.type) || !read_string(*pel, "controlAddr", a.pel.control_addr))
    return std::nullopt;
  a.pel.v = static_cast<std::uint32_t>(v);
  if (!read_optional_string(*top, "identityToken", a.identity_token) ||
      !read_optional_strings(*top, "friendTokens", a.friend_tokens))
    return std::nullopt;
  return a;
}

}  // namespace

bool is_lower_hex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> clean_identity_token(const std::optional<std::string>& token) {
  if (token && is_lower_hex(*token, 16)) return token;
  return std::nullopt;
}

std::vector<std::string> clean_friend_tokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) {
    if (out.size() >= kMaxFriendTokens) break;
    if (is_lower_hex(t, kFriendTagHexChars) || is_lower_hex(t, kSealedBeaconHexChars)) out.push_back(t);
  }
  return out;
}

std::string NearbyAdvert::to_json() const {
  nlohmann::ordered_json j;
  j["alias"] = alias;
  j["deviceType"] = device_type;
  j["fingerprint"] = fingerprint;
  j["protocol"] = "https";
  j["port"] = kAnnouncePort;
  j["announce"] = true;
  j["nearby"] = true;
  nlohmann::ordered_json p;
  p["v"] = 1;
  p["deviceId"] = pel.device_id;
  p["type"] = pel.type;
  p["controlAddr"] = pel.control_addr;
  j["pelNearby"] = std::move(p);
  if (identity_token) j["identityToken"] = *identity_token;
  if (friend_tokens && !friend_tokens->empty()) j["friendTokens"] = *friend_tokens;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<NearbyAdvert> NearbyAdvert::read(std::span<const std::uint8_t> datagram, std::string_view own_fingerprint) {
  if (datagram.size() > kMaxAnnounceBytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  auto root = record::parse(text);
  if (!root) return std::nullopt;
  if (root->kind == Kind::Object) {
    if (names_advert_member(*root)) return std::nullopt;
    for (const auto& m : root->members)
      if (m.key == "pelNearby" && names_advert_member(m.value)) return std::nullopt;
  }
  auto a = decode(*root);
  if (!a) return std::nullopt;
  if (!a->nearby) return std::nullopt;
  if (!is_lower_hex(a->pel.device_id, 64)) return std::nullopt;
  if (!is_lower_hex(a->fingerprint, 64)) return std::nullopt;
  if (a->alias.size() > kMaxAliasBytes) return std::nullopt;
  if (a->pel.type.size() > kMaxTypeBytes) return std::nullopt;
  if (a->fingerprint == own_fingerprint) return std::nullopt;
  a->identity_token = clean_identity_token(a->identity_token);
  if (a->friend_tokens) a->friend_tokens = clean_friend_tokens(*a->friend_tokens);
  return a;
}

}  // namespace pn::nearby
