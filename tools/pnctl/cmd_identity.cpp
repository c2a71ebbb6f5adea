// Subcommands over a device's key store and identity in a data directory.
#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "hex_args.hpp"
#include "identity_args.hpp"
#include "runtime/core_session/verbs/accounts.hpp"
#include "services/recovery/escrow.hpp"

namespace {

constexpr std::string_view kDeviceUsage = "<data-dir> [--passphrase-only]";

// pnctl holds no session: the wipe's session registries are empty here.
class NoSessionHost final : public pn::account::wipe::WipeHost {
 public:
  void stop_signal_client() override {}
  void stop_heartbeat() override {}
  std::vector<std::string> take_contact_keys() override { return {}; }
  void clear(pn::account::wipe::Registry) override {}
  void clear_link_memo() override {}
  void end_quick_share() override {}
  std::vector<std::string> inflight_ceremonies() override { return {}; }
  pn::Status cancel_pairing(const std::string&) override { return {}; }
  void drop_friend_rows(const std::string&) override {}
  void notify_friends_changed() override {}
  void notify_groups_changed() override {}
  void forget_shares() override {}
  void restart_discovery() override {}
};

}  // namespace

PNCTL_COMMAND(cmd_identity_open, "identity-open",
              "<data-dir> [--passphrase-only] : open the key store and identity (making the nearby identity), as JSON") {
  auto a = pnctl::device_args(args);
  if (!a || !a->rest.empty()) return pnctl::usage_error("identity-open takes {}", kDeviceUsage);
  auto d = pnctl::open_device(*a);
  if (!d) return d.error();
  fmt::print("{}\n", pnctl::describe(*d).dump());
  return 0;
}

PNCTL_COMMAND(cmd_identity_create, "identity-create",
              "<data-dir> <account-seed-hex(32)> <name> <type> [--passphrase-only] : create the account identity") {
  auto a = pnctl::device_args(args);
  if (!a || a->rest.size() != 3) return pnctl::usage_error("identity-create takes <data-dir> <seed> <name> <type>");
  auto seed = pnctl::hex_arg_n<32>(a->rest[0]);
  if (!seed) return pnctl::usage_error("the account seed must be 32 bytes of hex");
  auto d = pnctl::open_device(*a);
  if (!d) return d.error();
  if (auto r = pn::identity::create_device_identity(*d->identity, *seed, a->rest[1], a->rest[2]); !r)
    return pnctl::fail_with(r.error());
  fmt::print("{}\n", pnctl::describe(*d).dump());
  return 0;
}

PNCTL_COMMAND(cmd_identity_heal, "identity-heal", "<data-dir> : re-sign this device's certificate as \"desktop\"") {
  auto a = pnctl::device_args(args);
  if (!a || !a->rest.empty()) return pnctl::usage_error("identity-heal takes {}", kDeviceUsage);
  auto d = pnctl::open_device(*a);
  if (!d) return d.error();
  auto healed = d->identity->heal_device_type();
  if (!healed) return pnctl::fail_with(healed.error());
  fmt::print("{}\n", pnctl::describe(*d).dump());
  return 0;
}

PNCTL_COMMAND(cmd_keystore_tls, "keystore-tls-cert", "<data-dir> : the TLS certificate's DER in hex") {
  auto a = pnctl::device_args(args);
  if (!a || !a->rest.empty()) return pnctl::usage_error("keystore-tls-cert takes {}", kDeviceUsage);
  auto d = pnctl::open_device(*a);
  if (!d) return d.error();
  auto nearby = d->keystore->nearby_identity();
  if (!nearby) return pnctl::fail_with(nearby.error());
  fmt::print("{}\n", pn::encoding::to_hex(nearby->tls_cert_der));
  return 0;
}

PNCTL_COMMAND(cmd_roster_show, "roster-show", "<data-dir> : open the roster (rewriting roster.bin) and list it") {
  auto a = pnctl::device_args(args);
  if (!a || !a->rest.empty()) return pnctl::usage_error("roster-show takes {}", kDeviceUsage);
  auto d = pnctl::open_device(*a);
  if (!d) return d.error();
  auto store = pn::RosterStore::open(a->data_dir, *d->identity);
  if (!store) return pnctl::fail_with(store.error());
  const auto s = (*store)->snapshot();
  nlohmann::ordered_json out;
  out["version"] = {{"value", s.version.value}, {"rev", s.version.rev}, {"ts", s.version.ts}, {"writer", s.version.writer}};
  out["devices"] = nlohmann::ordered_json::array();
  for (const auto& e : (*store)->list_devices()) {
    out["devices"].push_back({{"device_id", e.device_id},
                              {"name", e.name.value},
                              {"name_rev", e.name.rev},
                              {"cert_body", pn::encoding::to_hex(e.cert_cbor)},
                              {"cert_sig", pn::encoding::to_hex(e.cert_sig)}});
  }
  fmt::print("{}\n", out.dump());
  return 0;
}

PNCTL_COMMAND(cmd_roster_add, "roster-add-cert",
              "<data-dir> <body-hex> <sig-hex(64)> [name-rev] : add a device certificate to the roster") {
  auto a = pnctl::device_args(args);
  if (!a || a->rest.size() < 2 || a->rest.size() > 3) return pnctl::usage_error("roster-add-cert takes <data-dir> <body> <sig> [name-rev]");
  auto body = pnctl::hex_arg(a->rest[0]);
  auto sig = pnctl::hex_arg_n<64>(a->rest[1]);
  auto rev = a->rest.size() == 3 ? pnctl::int_arg<std::uint64_t>(a->rest[2]) : std::optional<std::uint64_t>(1);
  if (!body || !sig || !rev) return pnctl::usage_error("body and signature must be hex, the revision a number");
  auto d = pnctl::open_device(*a);
  if (!d) return d.error();
  auto store = pn::RosterStore::open(a->data_dir, *d->identity);
  if (!store) return pnctl::fail_with(store.error());
  auto added = (*store)->add_cert(*body, *sig, *rev, pn::system_clock()->unix_now_ms());
  if (!added) return pnctl::fail_with(added.error());
  fmt::print("{}\n", nlohmann::ordered_json{{"changed", *added}}.dump());
  return 0;
}

PNCTL_COMMAND(cmd_wipe, "identity-wipe", "<data-dir> : the local wipe of the identity's stores") {
  auto a = pnctl::device_args(args);
  if (!a || !a->rest.empty()) return pnctl::usage_error("identity-wipe takes {}", kDeviceUsage);
  auto d = pnctl::open_device(*a);
  if (!d) return d.error();
  pn::RosterCache cache{"roster lock"};
  NoSessionHost host;
  if (auto r = pn::account::wipe::wipe_local_stores(*d->identity, cache, host); !r) return pnctl::fail_with(r.error());
  fmt::print("{}\n", nlohmann::ordered_json{{"wiped", true}}.dump());
  return 0;
}

PNCTL_COMMAND(cmd_escrow_blob, "escrow-blob",
              "<entropy-hex(16)> <blob-version> <account-seed-hex(32)> : a recovery escrow blob in hex") {
  if (args.size() != 3) return pnctl::usage_error("escrow-blob takes an entropy, a version and a seed");
  auto entropy = pnctl::hex_arg_n<16>(args[0]);
  auto version = pnctl::int_arg<std::uint64_t>(args[1]);
  auto seed = pnctl::hex_arg_n<32>(args[2]);
  if (!entropy || !version || !seed) return pnctl::usage_error("bad entropy, version or seed");
  auto blob = pn::recovery::seal_escrow_blob(*entropy, *version, *seed);
  if (!blob) return pnctl::fail_with(pn::to_pn_error(blob.error()));
  fmt::print("{}\n", pn::encoding::to_hex(*blob));
  return 0;
}
