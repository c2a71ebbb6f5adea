// Account LAN discovery over a whole core session: run it for a while and
// print what it reports, one JSON line per event.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "identity_args.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "ports/discovery_listener.hpp"

namespace {

std::mutex print_lock;

void print_line(const nlohmann::ordered_json& j) {
  std::lock_guard l(print_lock);
  const std::string text = j.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

nlohmann::ordered_json row_json(const pn::UnifiedDevice& d) {
  nlohmann::ordered_json j;
  j["key"] = d.key;
  j["device_id"] = d.device_id ? nlohmann::ordered_json(*d.device_id) : nullptr;
  j["display_name"] = d.display_name ? nlohmann::ordered_json(*d.display_name) : nullptr;
  j["on_lan"] = d.on_lan;
  j["paired"] = d.paired;
  j["same_account"] = d.same_account;
  j["tier"] = std::string(pn::tier_text(d.tier));
  j["link_state"] = std::string(pn::link_state_text(d.link_state));
  return j;
}

class PrintingDiscovery final : public pn::DiscoveryListener {
 public:
  void on_peer_appeared(pn::AcceptedAdvert a) override {
    print_line({{"event", "peer-appeared"},
                {"deviceId", a.device_id},
                {"controlAddr", a.control_addr.address().to_string() + ":" + std::to_string(a.control_addr.port())}});
  }
  void on_peer_lost(std::string id) override { print_line({{"event", "peer-lost"}, {"deviceId", id}}); }
  void on_discovery_stopped(pn::PnError e) override {
    print_line({{"event", "discovery-stopped"}, {"error", e.display()}});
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

PNCTL_COMMAND(cmd_discovery_run, "discovery-run",
              "<data-dir> <seconds> : run account discovery, one JSON line per event, then the unified rows") {
  if (args.size() != 2) return pnctl::usage_error("discovery-run takes <data-dir> <seconds>");
  int seconds = 0;
  try {
    seconds = std::stoi(args[1]);
  } catch (...) {
    return pnctl::usage_error("the seconds must be a number");
  }
  if (seconds < 0 || seconds > 3600) return pnctl::usage_error("the seconds must be 0..3600");
  pn::OpenOptions o;
  o.data_dir = args[0];
  auto s = pn::CoreSession::open(std::move(o));
  if (!s) return pnctl::fail_with(s.error());
  (*s)->set_unified_listener(std::make_shared<PrintingUnified>());
  if (auto r = (*s)->start_discovery(std::make_shared<PrintingDiscovery>()); !r) return pnctl::fail_with(r.error());
  print_line({{"event", "started"}, {"discovering", (*s)->is_discovering()}});
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& d : (*s)->list_unified_devices()) rows.push_back(row_json(d));
  (*s)->stop_discovery();
  print_line({{"event", "rows"}, {"rows", rows}, {"discovering", (*s)->is_discovering()}});
  return 0;
}
