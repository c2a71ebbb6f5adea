// Nearby discovery from the shell: the announce codec, the recognition
// tokens, the pairing code reader, the session-hello check, and a whole core
// session running nearby discovery that prints what it reports.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/session_bind.hpp"
#include "domain/crypto/sibling_beacon.hpp"
#include "hex_args.hpp"
#include "identity_args.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/nearby.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/nearby/announce.hpp"
#include "services/discovery/nearby/pairing_flow.hpp"
#include "services/discovery/nearby/visibility.hpp"

namespace {

using pn::encoding::to_hex;
std::mutex print_lock;

void print_line(const nlohmann::ordered_json& j) {
  std::lock_guard l(print_lock);
  const std::string text = j.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json row_json(const pn::UnifiedDevice& d) {
  nlohmann::ordered_json j;
  j["key"] = d.key;
  j["device_id"] = opt(d.device_id);
  j["display_name"] = opt(d.display_name);
  j["on_lan"] = d.on_lan;
  j["lan_control_addr"] = opt(d.lan_control_addr);
  j["paired"] = d.paired;
  j["same_account"] = d.same_account;
  j["tier"] = std::string(pn::tier_text(d.tier));
  return j;
}

class PrintingNearby final : public pn::NearbyDiscoveryListener {
 public:
  void on_device_appeared(pn::NearbyDevice d) override {
    print_line({{"event", "nearby-appeared"},
                {"deviceId", d.device_id},
                {"alias", d.display_name},
                {"type", d.device_type},
                {"fingerprint", d.advertised_tls_cert_fp},
                {"controlAddr", d.control_addr}});
  }
  void on_device_lost(std::string id) override { print_line({{"event", "nearby-lost"}, {"deviceId", id}}); }
  void on_discovery_stopped(pn::PnError e) override {
    print_line({{"event", "nearby-stopped"}, {"error", e.display()}});
  }
};

class PrintingUnified final : public pn::UnifiedDeviceListener {
 public:
  void on_device_appeared(pn::UnifiedDevice d) override {
    print_line({{"event", "unified-appeared"}, {"device", row_json(d)}});
  }
  void on_device_updated(pn::UnifiedDevice d) override {
    print_line({{"event", "unified-updated"}, {"device", row_json(d)}});
  }
  void on_device_lost(std::string key) override { print_line({{"event", "unified-lost"}, {"key", key}}); }
};

}  // namespace

PNCTL_COMMAND(cmd_nearby_run, "nearby-run",
              "<data-dir> <seconds> <visible|dark> : advertise and run nearby discovery, one JSON line per event") {
  if (args.size() != 3) return pnctl::usage_error("nearby-run takes <data-dir> <seconds> <visible|dark>");
  const auto seconds = pnctl::int_arg<int>(args[1]);
  if (!seconds || *seconds < 0 || *seconds > 3600) return pnctl::usage_error("the seconds must be 0..3600");
  if (args[2] != "visible" && args[2] != "dark") return pnctl::usage_error("the mode is visible or dark");
  pn::OpenOptions o;
  o.data_dir = args[0];
  auto s = pn::CoreSession::open(std::move(o));
  if (!s) return pnctl::fail_with(s.error());
  auto session = *s;
  session->set_unified_listener(std::make_shared<PrintingUnified>());
  auto id = pn::nearby_routing::local_nearby_identity(*session);
  if (!id) return pnctl::fail_with(id.error());
  if (args[2] == "visible") {
    if (auto r = pn::nearby_routing::set_nearby_visible(session, true, 0); !r) return pnctl::fail_with(r.error());
  } else {
    // Dark: not visible, but the advertiser still sends the dark announce.
    if (auto r = pn::nearby_routing::set_nearby_visible(session, false, 0); !r) return pnctl::fail_with(r.error());
    session->nearby_discovery().start_advertising(session->nearby_discovery().advertised_addr().has_value());
  }
  if (auto r = pn::nearby_routing::start_discovery(session, std::make_shared<PrintingNearby>()); !r)
    return pnctl::fail_with(r.error());
  print_line({{"event", "started"},
              {"deviceId", id->device_id},
              {"fingerprint", id->tls_fingerprint},
              {"identityToken", pn::discovery::ble_visible_alias(id->device_pub)},
              {"discovering", session->nearby_discovery().is_discovering()}});
  std::this_thread::sleep_for(std::chrono::seconds(*seconds));
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& d : session->list_unified_devices()) rows.push_back(row_json(d));
  pn::nearby_routing::stop_discovery(*session);
  session->nearby_discovery().stop_advertiser();
  print_line({{"event", "rows"}, {"rows", rows}, {"discovering", session->nearby_discovery().is_discovering()}});
  return 0;
}

PNCTL_COMMAND(cmd_nearby_announce_read, "nearby-announce-read",
              "<own-fingerprint> : reads a datagram from stdin; the accepted announce as JSON, or null") {
  if (args.size() != 1) return pnctl::usage_error("nearby-announce-read takes the own fingerprint");
  const std::string in = pnctl::read_stdin();
  auto a = pn::nearby::NearbyAdvert::read(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), args[0]);
  if (!a) {
    print_line(nullptr);
    return 0;
  }
  nlohmann::ordered_json j;
  j["deviceId"] = a->pel.device_id;
  j["alias"] = a->alias;
  j["type"] = a->pel.type;
  j["fingerprint"] = a->fingerprint;
  j["identityToken"] = opt(a->identity_token);
  j["friendTokens"] = a->friend_tokens ? nlohmann::ordered_json(*a->friend_tokens) : nlohmann::ordered_json(nullptr);
  print_line(j);
  return 0;
}

PNCTL_COMMAND(cmd_beacon_tokens, "beacon-tokens",
              "<account-seed-hex> <friend-account-pub-hex> <device-id> <epoch> <alias-salt-hex> : the recognition "
              "tokens as JSON") {
  if (args.size() != 5) return pnctl::usage_error("beacon-tokens takes five arguments");
  auto seed = pnctl::hex_arg_n<32>(args[0]);
  auto friend_pub = pnctl::hex_arg_n<32>(args[1]);
  auto epoch = pnctl::int_arg<std::uint64_t>(args[3]);
  auto salt = pnctl::hex_arg_n<32>(args[4]);
  if (!seed || !friend_pub || !epoch || !salt) return pnctl::usage_error("bad argument");
  const auto own = pn::crypto::ed25519_from_seed(*seed);
  nlohmann::ordered_json j;
  auto pair = pn::friend_tag::derive_key(*seed, *friend_pub);
  if (!pair) return pnctl::fail_with(pair.error());
  j["pairKey"] = to_hex(pair->span());
  j["friendTag"] = to_hex(pn::friend_tag::advert_tag(pair->span(), own.public_key, *epoch));
  j["darkFriendTag"] = to_hex(
      pn::friend_tag::build_input(pn::beacon::kFriendAdvertDarkLabel, pair->span(), own.public_key, args[2], *epoch));
  j["siblingKey"] = to_hex(pn::sibling_beacon::derive_key(*seed).span());
  auto sealed = pn::sibling_beacon::seal(*seed, args[2], *epoch);
  if (!sealed) return pnctl::fail_with(sealed.error());
  j["siblingBeacon"] = *sealed;
  j["darkAlias"] = pn::dark_alias::alias(*salt, *epoch);
  print_line(j);
  return 0;
}

PNCTL_COMMAND(cmd_sibling_open, "sibling-open", "<account-seed-hex> <token> <epoch> : the device id a beacon opens to") {
  if (args.size() != 3) return pnctl::usage_error("sibling-open takes three arguments");
  auto seed = pnctl::hex_arg_n<32>(args[0]);
  auto epoch = pnctl::int_arg<std::uint64_t>(args[2]);
  if (!seed || !epoch) return pnctl::usage_error("bad argument");
  const auto key = pn::sibling_beacon::derive_key(*seed);
  auto id = pn::sibling_beacon::open(key, args[1], *epoch);
  print_line(id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr));
  return 0;
}

PNCTL_COMMAND(cmd_pairing_uri, "pairing-uri-parse", "<text> : the nearby pairing code's fields as JSON") {
  if (args.size() != 1) return pnctl::usage_error("pairing-uri-parse takes the code text");
  auto qr = pn::nearby::parse_pairing_qr(args[0]);
  if (!qr) return pnctl::fail_with(qr.error());
  print_line({{"dk", to_hex(qr->dk)}, {"fp", to_hex(qr->fp)}, {"n", to_hex(qr->n)}, {"a", qr->a}, {"nm", qr->nm},
              {"ty", qr->ty}});
  return 0;
}

PNCTL_COMMAND(cmd_session_hello_check, "session-hello-check",
              "<device-pub-hex> <session-id-hex> <eph-pub-hex> <tls-fp-hex> <sig-hex> : checks a hello's eph_sig") {
  if (args.size() != 5) return pnctl::usage_error("session-hello-check takes five hex arguments");
  auto pub = pnctl::hex_arg_n<32>(args[0]);
  auto sid = pnctl::hex_arg_n<16>(args[1]);
  auto eph = pnctl::hex_arg_n<32>(args[2]);
  auto fp = pnctl::hex_arg_n<32>(args[3]);
  auto sig = pnctl::hex_arg_n<64>(args[4]);
  if (!pub || !sid || !eph || !fp || !sig) return pnctl::usage_error("bad argument");
  if (auto r = pn::session_bind::verify_hello_eph_sig(*pub, *sid, *eph, *fp, *sig); !r) return pnctl::fail_with(r.error());
  print_line({{"ok", true}});
  return 0;
}
