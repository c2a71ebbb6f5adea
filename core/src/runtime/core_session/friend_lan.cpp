// The recognition tokens this device announces, the dark announce, and the
// resolution of a received announce into a friend's or a sibling's device.
#include <algorithm>
#include <map>

#include "domain/crypto/contact_lookup.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/sibling_beacon.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/net/socket_addr.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "services/discovery/nearby/advertiser.hpp"
#include "session/friends/friends_service.hpp"

namespace pn::friend_lan {

namespace {

constexpr std::size_t kMaxTokens = 32;
constexpr std::size_t kMaxFriendsExamined = 32;
constexpr std::string_view kContactPrefix = "contact.";

using Fields = std::map<std::string, VersionedField>;

Fields contact_fields(CoreSession& s) { return s.contact_store.lock()->fields; }

// Every decodable contact in key order, blocked ones included.
template <class F>
void each_contact(const Fields& fields, F&& f) {
  for (const auto& [key, value] : fields) {
    if (!key.starts_with(kContactPrefix)) continue;
    auto rec = contact_store::get(fields, std::string_view(key).substr(kContactPrefix.size()));
    if (!rec) continue;
    if (!f(*rec)) return;
  }
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::optional<std::pair<std::string, std::string>> match_friend_sighting(CoreSession& s,
                                                                         const std::vector<std::string>& tokens,
                                                                         std::string_view label) {
  return s.friends().match_friend_sighting(tokens, label);
}

std::vector<std::string> beacon_tokens(CoreSession& s, bool dark) {
  auto id = s.identity();
  if (!id) return {};
  auto own = s.keystore().device_id_hex();
  if (!own) return {};
  const Fields fields = contact_fields(s);
  const std::uint64_t epoch = beacon::epoch_of_unix_ms(s.clock().unix_now_ms());
  std::vector<std::string> out;
  if (dark) {
    if (auto b = sibling_beacon::seal(id->account.seed.span(), *own, epoch); b)
      out.push_back(std::move(*b));
    else
      pn::log::warn(log_targets::svc_discovery, "sibling beacon not emitted this tick, siblings cannot see us: {}",
                    b.error().message());
  }
  each_contact(fields, [&](const contact_store::ContactRecord& rec) {
    if (out.size() >= kMaxTokens) return false;
    if (rec.level == contact_store::ContactLevel::Blocked) return true;
    const bool listed = contains(rec.device_acl, *own);
    if (dark ? !listed : !(rec.device_acl.empty() || listed)) return true;
    auto pair = friend_tag::derive_key(id->account.seed.span(), rec.account_key);
    if (!pair) return true;
    const auto tag = dark ? friend_tag::build_input(beacon::kFriendAdvertDarkLabel, pair->span(),
                                                    id->account.public_key, *own, epoch)
                          : friend_tag::advert_tag(pair->span(), id->account.public_key, epoch);
    out.push_back(encoding::to_hex(tag));
    return true;
  });
  if (out.size() >= 2) std::sort(out.begin(), out.end());
  return out;
}

std::optional<nearby::DarkAnnounce> dark_announce(CoreSession& s, std::span<const std::uint8_t, 32> alias_salt) {
  auto tokens = beacon_tokens(s, true);
  if (tokens.empty()) return std::nullopt;
  auto addr = nearby_routing::advertised_lan_addr(s);
  if (!addr) return std::nullopt;
  nearby::DarkAnnounce d;
  d.fields.fingerprint = std::string(nearby::kDarkMarker);
  d.fields.device_id = dark_alias::alias(alias_salt, beacon::epoch_of_unix_ms(s.clock().unix_now_ms()));
  d.fields.control_addr = platform::net::socket_addr_text(*addr);
  d.tokens = std::move(tokens);
  return d;
}

void remember_dark_alias(CoreSession& s, const std::string& alias, const std::string& device_id) {
  s.nearby_lan().remember_dark_alias(alias, device_id);
}

SightingResolution resolve_sighting(CoreSession& s, NearbyDevice device) {
  const std::vector<std::string> tokens = device.friend_tokens.value_or(std::vector<std::string>{});
  if (device.advertised_tls_cert_fp != nearby::kDarkMarker) {
    if (tokens.empty()) return Unrecognised{std::move(device)};
    auto id = s.identity();
    if (!id) return Unrecognised{std::move(device)};
    const auto epochs = beacon::candidate_epochs(beacon::epoch_of_unix_ms(s.clock().unix_now_ms()));
    const Fields fields = contact_fields(s);
    std::optional<std::string> account;
    std::size_t examined = 0;
    each_contact(fields, [&](const contact_store::ContactRecord& rec) {
      if (rec.level == contact_store::ContactLevel::Blocked) return true;
      if (++examined > kMaxFriendsExamined) return false;
      auto pair = friend_tag::derive_key(id->account.seed.span(), rec.account_key);
      if (!pair) return true;
      for (auto e : epochs)
        if (contains(tokens, encoding::to_hex(friend_tag::advert_tag(pair->span(), rec.account_key, e)))) {
          account = rec.account_id;
          return false;
        }
      return true;
    });
    if (account) return Recognised{std::move(device), std::move(*account)};
    return Unrecognised{std::move(device)};
  }

  if (tokens.empty()) return Discarded{};
  auto id = s.identity();
  auto own = s.keystore().device_id_hex();
  if (id && own) {
    const auto key = sibling_beacon::derive_key(id->account.seed.span());
    std::optional<std::string> opened;
    for (auto e : beacon::candidate_epochs(beacon::epoch_of_unix_ms(s.clock().unix_now_ms()))) {
      for (const auto& t : tokens)
        if ((opened = sibling_beacon::open(key, t, e))) break;
      if (opened) break;
    }
    if (opened && *opened != *own) {
      auto roster = s.roster_snapshot();
      if (!roster || roster->size() < 2)
        pn::log::warn(log_targets::svc_discovery, {{"peer", opened->substr(0, 8)}},
                      "sibling beacon opened but our roster holds no sibling to corroborate it (unsynced roster, debt "
                      "#335) — the peer will be recorded as a stranger with no trusted dial hint, NOT refused");
      remember_dark_alias(s, device.device_id, *opened);
      device.device_id = *opened;
      return Recognised{std::move(device), key_id_hex(id->account.public_key)};
    }
  }
  if (auto m = match_friend_sighting(s, tokens, beacon::kFriendAdvertDarkLabel)) {
    remember_dark_alias(s, device.device_id, m->second);
    device.device_id = m->second;
    return Recognised{std::move(device), m->first};
  }
  return Discarded{};
}

}  // namespace pn::friend_lan
