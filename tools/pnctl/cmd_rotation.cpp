// Subcommands over account rotations: removing a device from this device's
// account, installing received records, and reading the rotation store.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/record/record.hpp"
#include "hex_args.hpp"
#include "identity/rotation.hpp"
#include "identity/rotation_store.hpp"
#include "identity_args.hpp"
#include "runtime/core_session/verbs/accounts.hpp"

namespace {

// Stands in for the core session: no server to claim the rotation on, and
// the move the removal leaves (its kept siblings to hand the record to) is
// collected for the output.
class ToolHost final : public pn::device_removal::RemovalHost {
 public:
  std::vector<std::string> deliver;

  void replace_rotation_notices(const pn::device_removal::ReceiverRotationNotice&) override {}
  void notify_roster_listener() override {}
  pn::Status record_move(pn::account_move::Move move) override {
    deliver = move.deliver;
    std::sort(deliver.begin(), deliver.end());
    return {};
  }
  void discard_move(const std::string&) override { deliver.clear(); }
  void run_moves(const std::string&) override {}
  void account_changed() override {}
  std::int64_t roster_version() override { return 0; }
};

}  // namespace

PNCTL_COMMAND(cmd_rotation_remove, "rotation-remove",
              "<data-dir> < {removed, revoked, rotation_keys} : remove a device, rotating the account key") {
  auto a = pnctl::device_args(args);
  if (!a || !a->rest.empty()) return pnctl::usage_error("rotation-remove takes <data-dir> and JSON on stdin");
  auto in = pn::record::parse(pnctl::read_stdin());
  if (!in) return pnctl::usage_error("stdin: {}", in.error().display());
  const auto j = pn::record::to_json(*in);
  if (!j.is_object() || !j.contains("removed") || !j["removed"].is_string())
    return pnctl::usage_error("stdin must be an object with \"removed\"");
  auto d = pnctl::open_device(*a);
  if (!d) return d.error();

  pn::RosterCache cache{"roster lock"};
  auto roster = pn::roster::open_cached(cache, a->data_dir, *d->identity);
  if (!roster) return pnctl::fail_with(roster.error());
  pn::device_removal::RemovalRequest req;
  req.removed_device_id = j["removed"].get<std::string>();
  for (const auto& e : (*roster)->list_devices()) req.roster_devices.push_back({e.cert_cbor, e.cert_sig});
  const auto revoked = j.value("revoked", nlohmann::ordered_json::array());
  const auto rotation_keys = j.value("rotation_keys", nlohmann::ordered_json::object());
  if (!revoked.is_array() || !rotation_keys.is_object())
    return pnctl::usage_error("revoked is a list of ids, rotation_keys an object");
  for (const auto& id : revoked) {
    if (!id.is_string()) return pnctl::usage_error("revoked holds device id texts");
    req.revoked.insert(id.get<std::string>());
  }
  for (const auto& [id, hex] : rotation_keys.items()) {
    if (!hex.is_string()) return pnctl::usage_error("rotation key of {} is not a text", id);
    auto key = pnctl::hex_arg_n<32>(hex.get<std::string>());
    if (!key) return pnctl::usage_error("rotation key of {} is not 32 bytes of hex", id);
    req.rotation_keys[id] = *key;
  }
  auto host = std::make_shared<ToolHost>();
  auto account = pn::device_removal::rotate_account_identity(*d->identity, cache, host, req);
  if (!account) return pnctl::fail_with(account.error());
  auto store = pn::RotationStore::open(a->data_dir, *d->identity);
  if (!store) return pnctl::fail_with(store.error());
  const auto records = store->records();
  nlohmann::ordered_json out;
  out["account_id"] = *account;
  out["record"] = nlohmann::ordered_json::parse(pn::record::write(records.back()));
  // The kept siblings the record is for (a session's account move hands it on).
  out["kept"] = host->deliver;
  fmt::print("{}\n", out.dump());
  return 0;
}

PNCTL_COMMAND(cmd_rotation_install, "rotation-install",
              "<data-dir> < [AccountRotateWire...] : check and install received rotation records") {
  auto a = pnctl::device_args(args);
  if (!a || !a->rest.empty()) return pnctl::usage_error("rotation-install takes <data-dir> and records on stdin");
  auto records = pn::record::read<std::vector<pn::control::AccountRotateWire>>(pnctl::read_stdin());
  if (!records) return pnctl::usage_error("stdin: {}", records.error().display());
  auto d = pnctl::open_device(*a);
  if (!d) return d.error();
  pn::RosterCache cache{"roster lock"};
  pn::rotation::InstallContext ctx{*d->identity, cache, {}, {}};
  auto applied = pn::rotation::install_rotation(ctx, *records, "pnctl");
  if (!applied) return pnctl::fail_with(applied.error());
  auto out = pnctl::describe(*d);
  out["applied"] = *applied;
  fmt::print("{}\n", out.dump());
  return 0;
}

PNCTL_COMMAND(cmd_rotation_show, "rotation-show", "<data-dir> : the rotation store's epoch, records and retired keys") {
  auto a = pnctl::device_args(args);
  if (!a || !a->rest.empty()) return pnctl::usage_error("rotation-show takes <data-dir>");
  auto d = pnctl::open_device(*a);
  if (!d) return d.error();
  auto store = pn::RotationStore::open(a->data_dir, *d->identity);
  if (!store) return pnctl::fail_with(store.error());
  const auto e = store->epoch();
  nlohmann::ordered_json out;
  out["epoch"] = {{"value", e.value}, {"rev", e.rev}, {"ts", e.ts}, {"writer", e.writer}};
  out["records"] = nlohmann::ordered_json::parse(pn::record::write(store->records()));
  out["retired"] = store->retired();
  out["removed_device_ids"] = store->removed_device_ids();
  fmt::print("{}\n", out.dump());
  return 0;
}
