/*
 * Turns environment variables, installed relay settings and a cached TURN credential into the
 * server list, transport policy and address filters a connection is built with. `ice_servers`
 * joins `stun_urls` and `turn_server`; its result then feeds `ice_summary` and `choose_policy`.
 * The comma-list helpers drop pieces they do not recognise instead of failing, so a bad entry
 * costs only itself. No state is kept between calls.
 */
#include "transports/webrtc/ice_config.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "domain/record/text.hpp"
#include "obs/log/log.hpp"
#include "platform/net_bind/net_bind.hpp"
#include "platform/relay/relay_settings.hpp"

namespace pn::transports::webrtc {

namespace {

constexpr std::string_view kWireLog = "pn::wire::webrtc";

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a, ,b" gives "a", "" and "b", and the callers' prefix tests drop the
// empty one. The views point into `list`, so they must not outlive it.
std::vector<std::string_view> split_commas(std::string_view list) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = list.find(',');
    out.push_back(trim(list.substr(0, at)));
    if (at == std::string_view::npos) break;
    list.remove_prefix(at + 1);
  }
  return out;
}

// A value that is not valid UTF-8 counts as unset. A variable set to nothing comes back as an
// empty string, which `stun_urls` treats differently from unset.
std::optional<std::string> env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  std::string s(v);
  if (!record::valid_utf8(s)) return std::nullopt;
  return s;
}

// Lower-cases `s` but not `prefix`, which must therefore be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

void print_line(std::string_view text) {
  // The line is built first and written with one call, so lines printed by several threads do not
  // mix.
  const std::string line = fmt::format("[pellun/webrtc] {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Unset is off, and so is a word outside the four accepted: " TRUE " is on, "2" is off.
bool switch_value(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string v(trim(*value));
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool force_relay() {
  auto v = env("PN_FORCE_RELAY");
  return switch_value(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

bool force_webrtc() {
  auto v = env("PN_FORCE_WEBRTC");
  return switch_value(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

std::optional<std::string> relay_env(std::string_view name) {
  // Start-up hands the password over in memory, never through the
  // environment; tools and tests, which install no settings, use the variable.
  if (name == "PN_WEBRTC_TURN_PASS") {
    // Once settings are installed their password is the answer, whatever it holds; the variable is
    // then not read.
    if (auto s = relay::relay_settings()) return s->turn_pass;
  }
  return env(name);
}

std::vector<std::string> split_stun_urls(std::string_view list) {
  std::vector<std::string> out;
  for (auto piece : split_commas(list))
    if (piece.starts_with("stun:")) out.emplace_back(piece);
  return out;
}

// The size tests refuse a bare scheme: "turn:" fails, "turn:h" passes. The scheme is matched in
// lower case only.
bool is_turn_uri(std::string_view uri) {
  return (uri.starts_with("turn:") && uri.size() > 5) || (uri.starts_with("turns:") && uri.size() > 6);
}

std::vector<std::string> split_turn_uris(std::string_view list) {
  std::vector<std::string> out;
  for (auto piece : split_commas(list))
    if (is_turn_uri(piece)) out.emplace_back(piece);
  return out;
}

std::vector<std::string> stun_urls() {
  auto v = env("PN_WEBRTC_STUN");
  // Only an unset variable gives the default server. One that is set but holds no "stun:" piece
  // gives an empty list, hence no STUN entry, and `peer_config` then lets loopback addresses
  // through.
  if (!v) return {fmt::format("stun:{}:19302", kDefaultStunHost)};
  return split_stun_urls(*v);
}

std::optional<IceServer> turn_server(const TurnCacheReader& cache, std::int64_t now_s) {
  if (cache) {
    if (auto held = cache()) {
      // A negative lifetime counts as zero. Fetched at 1000 with a lifetime of 600, the credential
      // is used up to 1599 and passed over from 1600 on.
      const std::int64_t ttl = std::max<std::int64_t>(held->ttl_secs, 0);
      if (now_s < held->fetched_at + ttl && held->mode != "lt-cred") {
        std::vector<std::string> kept;
        for (const auto& u : held->uris) {
          auto t = trim(u);
          if (is_turn_uri(t)) kept.emplace_back(t);
        }
        if (kept.size() < held->uris.size())
          log::warn(kWireLog, {{"offered", std::to_string(held->uris.size())}, {"kept", std::to_string(kept.size())}},
                    "the signal server offered TURN uris that are not turn:/turns: — dropped");
        // `held` is zeroed when it goes (SecretBytes), whichever way we leave.
        if (!kept.empty()) return IceServer{std::move(kept), held->username, std::move(held->password)};
      }
    }
  }
  // Reached when the cache has nothing, its credential has expired or has mode "lt-cred", or none
  // of its URIs was kept.
  auto list = env("PN_WEBRTC_TURN");
  if (!list) return std::nullopt;
  auto uris = split_turn_uris(*list);
  if (uris.empty()) return std::nullopt;
  auto user = relay_env("PN_WEBRTC_TURN_USER");
  auto pass = relay_env("PN_WEBRTC_TURN_PASS");
  if (user && !user->empty() && pass && !pass->empty()) {
    // The entry takes its own copy of the password, so the plain string is wiped here, and below
    // when the user name is missing.
    IceServer s{std::move(uris), *user, crypto::SecretBytes(pass->begin(), pass->end())};
    crypto::secure_zero(pass->data(), pass->size());
    return s;
  }
  if (pass) crypto::secure_zero(pass->data(), pass->size());
  print_line(fmt::format("PN_WEBRTC_TURN set ({} uri(s)) but PN_WEBRTC_TURN_USER/PASS missing → skipping TURN (a "
                         "relay is useless without long-term credentials)",
                         uris.size()));
  return std::nullopt;
}

IceServers ice_servers(const TurnCacheReader& cache, std::int64_t now_s) {
  IceServers out;
  auto stun = stun_urls();
  if (!stun.empty()) out.entries.push_back(IceServer{std::move(stun), {}, {}});
  if (auto turn = turn_server(cache, now_s)) out.entries.push_back(std::move(*turn));
  return out;
}

std::string ice_summary(const IceServers& servers) {
  std::size_t stun = 0, turn = 0;
  for (const auto& e : servers.entries) {
    bool has_turn = false;
    for (const auto& u : e.urls) has_turn = has_turn || u.starts_with("turn:") || u.starts_with("turns:");
    // An entry counts once however many URLs it has, and as TURN if one of them is.
    has_turn ? ++turn : ++stun;
  }
  return fmt::format("{} stun, {} turn", stun, turn);
}

bool interface_allowed(std::string_view name) {
  for (std::string_view p : {"rmnet", "rev_rmnet", "ccmni", "pdp_ip", "wwan", "rmnet_data", "docker", "br-", "veth",
                             "virbr", "vboxnet", "vmnet", "vmenet", "dummy"})
    if (starts_with_ci(name, p)) return false;
  // Refuses "bridge100" but lets "bridge0" and plain "bridge" pass; the size test guards the read
  // of the seventh character.
  if (starts_with_ci(name, "bridge") && name.size() > 6 && name[6] >= '1' && name[6] <= '9') return false;
  return true;
}

bool AddressFilter::operator()(const boost::asio::ip::address& a) const {
  // Classes 1 to 3 are refused outright. Loopback also needs `loopback_ok`, and the deny-set
  // applies to whatever is left.
  switch (net_bind::classify_ip(a)) {
    case 0: return loopback_ok && !denied.contains(a);
    case 1:
    case 2:
    case 3: return false;
    default: return !denied.contains(a);
  }
}

std::optional<IcePolicy> choose_policy(const IceServers& servers) {
  if (!force_relay()) return IcePolicy::All;
  print_line("PN_FORCE_RELAY=1 → ICE policy = Relay (relay candidates ONLY; debug/proof toggle, never a shippable default)");
  for (const auto& e : servers.entries)
    for (const auto& u : e.urls)
      if (u.starts_with("turn:") || u.starts_with("turns:")) return IcePolicy::Relay;
  print_line("PN_FORCE_RELAY=1 but NO usable TURN server configured — set PN_WEBRTC_TURN + PN_WEBRTC_TURN_USER/PASS; "
             "relay-only ICE has no relay and can never connect");
  return std::nullopt;
}

}  // namespace pn::transports::webrtc
