// Subcommands over a whole core session: open it from a data directory,
// read its diagnostic snapshot, change settings, make an avatar value.
#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/panic.hpp"
#include "identity_args.hpp"
#include "obs/journal/crash/crash.hpp"
#include "runtime/core_session/verbs/accounts.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/local.hpp"
#include "runtime/core_session/data_dir.hpp"

namespace {

struct CoreArgs {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> download_dir;
  std::vector<std::string> rest;
};

// [<data-dir>] [--download-dir DIR] [more...]; without a data directory the
// platform's own is chosen.
std::optional<CoreArgs> core_args(pnctl::Args args, bool data_dir_first) {
  CoreArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--download-dir") {
      if (i + 1 >= args.size()) return std::nullopt;
      out.download_dir = args[++i];
    } else if (a.starts_with("--")) {
      return std::nullopt;
    } else if (data_dir_first && out.data_dir.empty()) {
      out.data_dir = a;
    } else {
      out.rest.push_back(a);
    }
  }
  if (out.data_dir.empty()) out.data_dir = pn::core_session::choose_data_dir();
  return out;
}

class CountingListener final : public pn::TransferOfferListener {
 public:
  void on_transfer_history_changed() override { ++history; }
  void on_settings_changed() override { ++settings; }
  int history = 0;
  int settings = 0;
};

std::shared_ptr<pn::CoreSession> open_session(const CoreArgs& a, int& code) {
  pn::OpenOptions o;
  o.data_dir = a.data_dir;
  o.download_dir = a.download_dir;
  auto s = pn::CoreSession::open(std::move(o));
  if (!s) {
    code = pnctl::fail_with(s.error());
    return nullptr;
  }
  return *s;
}

nlohmann::ordered_json settings_json(pn::CoreSession& s) {
  return nlohmann::ordered_json::parse(pn::record::write(s.settings().app_settings()));
}

}  // namespace

PNCTL_COMMAND(cmd_core_open, "core-open", "[<data-dir>] [--download-dir DIR] : open the core session, as JSON") {
  auto a = core_args(args, true);
  if (!a || !a->rest.empty()) return pnctl::usage_error("core-open takes [<data-dir>] [--download-dir DIR]");
  int code = 0;
  auto s = open_session(*a, code);
  if (!s) return code;
  nlohmann::ordered_json out;
  out["data_dir"] = s->data_dir().string();
  out["download_dir"] = s->settings().download_dir().first.string();
  auto nearby = s->keystore().nearby_identity();
  out["device_id"] = nearby ? pn::key_id_hex(nearby->device_pub) : "";
  out["has_account"] = s->identity_manager().has_identity();
  out["app_settings"] = settings_json(*s);
  fmt::print("{}\n", out.dump());
  return 0;
}

PNCTL_COMMAND(cmd_core_snapshot, "core-snapshot",
              "[<data-dir>] : the diagnostic snapshot text; before any open (no data directory) the fixed text") {
  if (args.empty()) {
    fmt::print("{}\n", R"({"name":"core_session","initialized":false})");
    return 0;
  }
  auto a = core_args(args, true);
  if (!a || !a->rest.empty()) return pnctl::usage_error("core-snapshot takes [<data-dir>]");
  int code = 0;
  auto s = open_session(*a, code);
  if (!s) return code;
  fmt::print("{}\n", s->diagnostic_snapshot().dump());
  return 0;
}

PNCTL_COMMAND(cmd_core_setting, "core-setting",
              "<data-dir> <read_receipts|presence_online|auto_lock_minutes> <true|false|N|null> : change one app "
              "setting; prints the settings and the change notifications") {
  auto a = core_args(args, true);
  if (!a || a->rest.size() != 2) return pnctl::usage_error("core-setting takes <data-dir> <name> <value>");
  const std::string& name = a->rest[0];
  const std::string& value = a->rest[1];
  int code = 0;
  auto s = open_session(*a, code);
  if (!s) return code;
  auto listener = std::make_shared<CountingListener>();
  s->set_offer_listener(listener);
  pn::Status r;
  if (name == "read_receipts" || name == "presence_online") {
    if (value != "true" && value != "false") return pnctl::usage_error("{} takes true or false", name);
    r = name == "read_receipts" ? s->settings().set_read_receipts(value == "true")
                                : s->settings().set_presence_online(value == "true");
  } else if (name == "auto_lock_minutes") {
    std::optional<std::uint32_t> minutes;
    if (value != "null") {
      try {
        minutes = static_cast<std::uint32_t>(std::stoul(value));
      } catch (...) {
        return pnctl::usage_error("auto_lock_minutes takes a number or null");
      }
    }
    r = s->settings().set_auto_lock_minutes(minutes);
  } else {
    return pnctl::usage_error("unknown setting {}", name);
  }
  nlohmann::ordered_json out;
  out["app_settings"] = settings_json(*s);
  out["notifications"] = listener->settings;
  if (!r) out["error"] = {{"kind", r.error().kind_name()}, {"message", r.error().message()}};
  fmt::print("{}\n", out.dump());
  return r ? 0 : 1;
}

PNCTL_COMMAND(cmd_core_avatar, "core-avatar",
              "<data-dir> <image-path> : the avatar value of a picture (\"img:\" + base64 JPEG)") {
  auto a = core_args(args, true);
  if (!a || a->rest.size() != 1) return pnctl::usage_error("core-avatar takes <data-dir> <image-path>");
  int code = 0;
  auto s = open_session(*a, code);
  if (!s) return code;
  auto v = pn::avatar::encode_avatar_image(s->storage(), a->rest[0]);
  if (!v) return pnctl::fail_with(v.error());
  fmt::print("{}\n", nlohmann::ordered_json{{"value", *v}}.dump());
  return 0;
}

PNCTL_COMMAND(cmd_core_panic, "core-panic", "<data-dir> : open the core session, then panic (a crashed run)") {
  auto a = core_args(args, true);
  if (!a || !a->rest.empty()) return pnctl::usage_error("core-panic takes <data-dir>");
  pn::obs::journal::crash::install_panic_hook();
  int code = 0;
  auto s = open_session(*a, code);
  if (!s) return code;
  pn::panic("pnctl core-panic: a deliberate crash");
}
