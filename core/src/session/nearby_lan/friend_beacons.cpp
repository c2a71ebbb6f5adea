/*
 * Builds the tokens this device advertises on the local network and judges those it hears. A
 * friend tag comes from the account seed, the contact's key and the current time epoch, so the
 * receiving side recomputes the tags it expects and compares. Sightings with the dark marker are
 * tried as a sibling device first, then as a friend, and discarded if neither fits; others that
 * match nobody are passed on as unrecognised. The friends, nearby and roster services are locked
 * at each use and may be gone.
 */
#include "session/nearby_lan/friend_beacons.hpp"

#include <algorithm>
#include <map>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/contact_lookup.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/sibling_beacon.hpp"
#include "identity/manager.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/clock/clock.hpp"
#include "platform/net/socket_addr.hpp"
#include "platform/thread/os_thread.hpp"
#include "services/discovery/nearby/advertiser.hpp"
#include "session/friends/friends.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/account/account.hpp"
#include "session/roster/roster_service.hpp"

namespace pn::friend_lan {

namespace {

// The sibling beacon counts too: a dark list that holds one has room for 31 friend tags.
constexpr std::size_t kMaxTokens = 32;
constexpr std::size_t kMaxFriendsExamined = 32;
constexpr std::string_view kContactPrefix = "contact.";

using Fields = std::map<std::string, VersionedField>;

// Every decodable contact in key order, blocked ones included.
template <class F>
void each_contact(const Fields& fields, F&& f) {
  for (const auto& [key, value] : fields) {
    if (!key.starts_with(kContactPrefix)) continue;
    auto rec = contact_store::get(fields, std::string_view(key).substr(kContactPrefix.size()));
    if (!rec) continue;
    // The callback returns true to go on and false to end the walk.
    if (!f(*rec)) return;
  }
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

FriendBeacons::FriendBeacons(FriendBeaconsParts parts) : p_(std::move(parts)) {}

std::optional<std::pair<std::string, std::string>> FriendBeacons::match(const std::vector<std::string>& tags,
                                                                        std::string_view label) {
  auto friends = p_.friends.lock();
  if (!friends) return std::nullopt;
  return friends->match_friend_sighting(tags, label);
}

void FriendBeacons::remember_dark_alias(const std::string& alias, const std::string& device_id) {
  if (auto nearby = p_.nearby.lock()) nearby->remember_dark_alias(alias, device_id);
}

BeaconTokens::BeaconTokens(std::shared_ptr<Clock> clock, std::shared_ptr<IdentityManager> identity,
                           std::shared_ptr<friends::FriendBooks> books)
    : clock_(std::move(clock)), identity_(std::move(identity)), books_(std::move(books)) {}

std::vector<std::string> FriendBeacons::tokens(bool dark) { return p_.tokens->tokens(dark); }

std::vector<std::string> BeaconTokens::tokens(bool dark) {
  auto id = identity_->keystore()->account_identity();
  if (!id) return {};
  auto own = identity_->keystore()->device_id_hex();
  if (!own) return {};
  // Copies the fields, so the contacts lock is not held through the key derivations below.
  const Fields fields = books_->contacts.lock()->fields;
  const std::uint64_t epoch = beacon::epoch_of_unix_ms(clock_->unix_now_ms());
  std::vector<std::string> out;
  // Added first, so the cap cannot squeeze it out. If sealing fails, the friend tags are still
  // built.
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
    // Dark tags go only to contacts whose device list names this device; otherwise an empty list
    // is enough. A contact with an empty list thus gets a tag in the open mode and none in the
    // dark one.
    if (dark ? !listed : !(rec.device_acl.empty() || listed)) return true;
    auto pair = friend_tag::derive_key(id->account.seed.span(), rec.account_key);
    if (!pair) return true;
    // The dark tag also covers this device's id, while the open one depends on the account and
    // epoch alone, so within an epoch the account's devices give a friend the same open tag.
    const auto tag = dark ? friend_tag::build_input(beacon::kFriendAdvertDarkLabel, pair->span(),
                                                    id->account.public_key, *own, epoch)
                          : friend_tag::advert_tag(pair->span(), id->account.public_key, epoch);
    out.push_back(encoding::to_hex(tag));
    return true;
  });
  // Sorting drops the build order, the sibling beacon followed by contacts in key order, from what
  // is announced.
  if (out.size() >= 2) std::sort(out.begin(), out.end());
  return out;
}

// Announces nothing without tokens, the nearby service or an advertised address.
std::optional<nearby::DarkAnnounce> FriendBeacons::dark_announce(std::span<const std::uint8_t, 32> alias_salt) {
  auto list = tokens(true);
  if (list.empty()) return std::nullopt;
  auto nearby = p_.nearby.lock();
  if (!nearby) return std::nullopt;
  auto addr = nearby->advertised_addr();
  if (!addr) return std::nullopt;
  nearby::DarkAnnounce d;
  d.fields.fingerprint = std::string(nearby::kDarkMarker);
  // The alias stands where the device id would be and is derived anew from the salt and the
  // current epoch.
  d.fields.device_id = dark_alias::alias(alias_salt, beacon::epoch_of_unix_ms(p_.clock->unix_now_ms()));
  d.fields.control_addr = platform::net::socket_addr_text(*addr);
  d.tokens = std::move(list);
  return d;
}

SightingResolution FriendBeacons::resolve(NearbyDevice device) {
  const std::vector<std::string> tags = device.friend_tokens.value_or(std::vector<std::string>{});
  if (device.advertised_tls_cert_fp != nearby::kDarkMarker) {
    if (tags.empty()) return Unrecognised{std::move(device)};
    auto id = p_.identity->keystore()->account_identity();
    if (!id) return Unrecognised{std::move(device)};
    // A tag holds for one epoch, so each candidate epoch is tried and not just the current one.
    const auto epochs = beacon::candidate_epochs(beacon::epoch_of_unix_ms(p_.clock->unix_now_ms()));
    const Fields fields = p_.books->contacts.lock()->fields;
    std::optional<std::string> account;
    std::size_t examined = 0;
    each_contact(fields, [&](const contact_store::ContactRecord& rec) {
      if (rec.level == contact_store::ContactLevel::Blocked) return true;
      // Blocked contacts are skipped before counting, so they use up none of the 32; the 33rd
      // other contact ends the search.
      if (++examined > kMaxFriendsExamined) return false;
      auto pair = friend_tag::derive_key(id->account.seed.span(), rec.account_key);
      if (!pair) return true;
      // The sender built its tag from its own public key, so the contact's key goes in here where
      // the advertising side puts ours.
      for (auto e : epochs)
        if (contains(tags, encoding::to_hex(friend_tag::advert_tag(pair->span(), rec.account_key, e)))) {
          account = rec.account_id;
          return false;
        }
      return true;
    });
    if (account) return Recognised{std::move(device), std::move(*account)};
    return Unrecognised{std::move(device)};
  }

  if (tags.empty()) return Discarded{};
  auto id = p_.identity->keystore()->account_identity();
  auto own = p_.identity->keystore()->device_id_hex();
  if (id && own) {
    const auto key = sibling_beacon::derive_key(id->account.seed.span());
    std::optional<std::string> opened;
    for (auto e : beacon::candidate_epochs(beacon::epoch_of_unix_ms(p_.clock->unix_now_ms()))) {
      for (const auto& t : tags)
        if ((opened = sibling_beacon::open(key, t, e))) break;
      // The break above leaves only the token loop. Without this one the next epoch's attempts
      // would overwrite the id just opened.
      if (opened) break;
    }
    // Our own beacon heard back is not a sibling; it falls through to the friend match.
    if (opened && *opened != *own) {
      auto roster = p_.roster.lock();
      auto listed = roster ? roster->snapshot() : Result<std::vector<SignedCertBody>>(fail(PnError::no_account()));
      // The roster is expected to include this device, so fewer than two entries leaves no sibling
      // to find.
      if (!listed || listed->size() < 2)
        pn::log::warn(log_targets::svc_discovery, {{"peer", opened->substr(0, 8)}},
                      "sibling beacon opened but our roster holds no sibling to corroborate it (unsynced roster, debt "
                      "#335) — the peer will be recorded as a stranger with no trusted dial hint, NOT refused");
      // Roster entries are compared by the hex SHA-256 of the certificate's device identifier, the
      // form in which the beacon carries the id.
      const bool rostered = listed && std::any_of(listed->begin(), listed->end(), [&](const SignedCertBody& c) {
        auto body = CertBody::from_cbor(c.body);
        return body && encoding::to_hex(crypto::sha256(body->did)) == *opened;
      });
      // Absence from the roster only prompts a fresh read; the sighting is still returned as
      // recognised.
      if (!rostered) ask_roster();
      // Must come before the next line, while the device id field still holds the alias.
      remember_dark_alias(device.device_id, *opened);
      device.device_id = *opened;
      return Recognised{std::move(device), key_id_hex(id->account.public_key)};
    }
  }
  if (auto m = match(tags, beacon::kFriendAdvertDarkLabel)) {
    remember_dark_alias(device.device_id, m->second);
    device.device_id = m->second;
    return Recognised{std::move(device), m->first};
  }
  return Discarded{};
}

void FriendBeacons::ask_roster() {
  if (p_.roster_refresh.expired()) return;
  const std::int64_t now = p_.clock->monotonic_ms();
  // The gap is tested first, so a call that comes too soon leaves the flag alone. The exchange
  // then lets one caller through while a read is running.
  if (now - asked_at_ms_.load() < kRosterAskGapMs || asking_->exchange(true)) return;
  asked_at_ms_.store(now);
  auto refresh = p_.roster_refresh.lock();
  if (!refresh) {
    // The flag was taken above; leaving it set would block later reads.
    asking_->store(false);
    return;
  }
  pn::log::debug(log_targets::svc_discovery,
                 "a sibling beacon names a device the roster lacks — reading the account server's roster");
  // The read blocks on the server: not on the discovery path that heard the beacon.
  auto thread = spawn_os_thread("pn-roster-ask", [refresh = std::move(refresh), flag = asking_] {
    if (auto r = refresh->refresh_server_roster(); !r)
      pn::log::debug(log_targets::svc_discovery, "roster read for a sibling beacon the roster lacks failed: {}",
                     r.error().display());
    flag->store(false);
  });
  if (!thread) {
    asking_->store(false);
    return;
  }
  // The detached thread may outlive this object, so it holds its own references to the refresher
  // and the flag and uses no member.
  thread->detach();
}

}  // namespace pn::friend_lan
