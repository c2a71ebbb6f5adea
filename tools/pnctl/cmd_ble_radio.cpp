// pnctl ble-radio: one BLE radio on the simulated medium named by
// PN_BLE_SIM_SOCKET, driven by commands on standard input (one a line, taken
// as they arrive) and printing what the radio reports to the core as JSON
// lines. The radio's "[pellun/ble]" lines go to standard error.

#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ble_medium/socket_stack.hpp"
#include "ble_radio/radio.hpp"
#include "ble_radio/text.hpp"
#include "command.hpp"

namespace {

using nlohmann::json;
using namespace pn::desktop;

std::mutex g_out;

void emit(json j) {
  std::lock_guard g(g_out);
  std::cout << j.dump() << std::endl;
}

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) s += {d[x >> 4], d[x & 15]};
  return s;
}

std::optional<std::vector<std::uint8_t>> unhex(const std::string& s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.substr(i, 2).c_str(), "%2x", &v) != 1) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

struct JsonListener final : pn::BleRadioListener {
  void on_connected(const std::string& c, bool central, std::uint32_t mtu) override {
    emit({{"event", "connected"}, {"conn_id", c}, {"is_central", central}, {"att_mtu", mtu}});
  }
  void on_frame(const std::string& c, std::span<const std::uint8_t> f) override {
    emit({{"event", "frame"}, {"conn_id", c}, {"hex", hex(f)}});
  }
  void on_link_lost(const std::string& c) override { emit({{"event", "link_lost"}, {"conn_id", c}}); }
  void on_dial_failed(const std::string& c) override { emit({{"event", "dial_failed"}, {"conn_id", c}}); }
  void on_frame_discarded(const std::string& c) override { emit({{"event", "frame_discarded"}, {"conn_id", c}}); }
  void on_sighting(const std::string& c, std::span<const std::uint8_t> b, std::int16_t rssi) override {
    emit({{"event", "sighting"}, {"conn_id", c}, {"beacon", hex(b)}, {"rssi", rssi}});
  }
  void on_scan_state(bool r) override { emit({{"event", "scan_state"}, {"running", r}}); }
  void on_radio_phase(std::uint8_t p) override { emit({{"event", "radio_phase"}, {"phase", p}}); }
  void on_radio_caps(pn::BleRadioCapsReport c) override {
    emit({{"event", "radio_caps"}, {"caps", {c.usable, c.peripheral, c.central, c.multi_role}}});
  }
  void on_advertising_outcome(bool a) override { emit({{"event", "advertising_outcome"}, {"advertising", a}}); }
  void on_advertiser_reset() override { emit({{"event", "advertiser_reset"}}); }
};

const char* kHelp =
    "commands: advertise HEX | stop-advertising | scan | stop-scan | connect ID | disconnect ID | release ID | "
    "send ID HEX | caps | links | wait MS";

}  // namespace

PNCTL_COMMAND(cmd_ble_radio, "ble-radio",
              "one BLE radio on the medium at $PN_BLE_SIM_SOCKET; commands on stdin, reports as JSON lines") {
  if (!args.empty()) return pnctl::usage_error("ble-radio takes no arguments ({})", kHelp);
  const char* socket = std::getenv("PN_BLE_SIM_SOCKET");
  if (!socket || !*socket) return pnctl::usage_error("ble-radio needs PN_BLE_SIM_SOCKET");
  auto runtime = pn::SafeRuntime::build();
  if (!runtime) return pnctl::usage_error("runtime: {}", runtime.error().message());
  auto listener = std::make_shared<JsonListener>();
  std::string join_error;
  std::uint64_t address = 0;
  auto radio = ble_radio::make_stack_ble_radio(
      ble_radio::RadioState::Peripheral, listener, **runtime,
      [&](ble_radio::BleStackEvents& sink) -> std::unique_ptr<ble_radio::BleStack> {
        auto s = ble_medium::connect_socket_stack(socket, sink, std::chrono::seconds(5));
        if (!s) {
          join_error = s.error().message();
          return nullptr;
        }
        address = (*s)->address();
        return std::move(*s);
      },
      [](const std::string& line) {
        std::lock_guard g(g_out);
        std::cerr << line << std::endl;
      });
  if (!radio) {
    std::fprintf(stderr, "pnctl: ble-radio: %s\n", join_error.c_str());
    return 1;
  }
  emit({{"event", "address"}, {"conn_id", ble_radio::format_bt_address(address)}});
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    if (w.empty()) continue;
    pn::Status st;
    const auto& c = w[0];
    if (c == "advertise" && w.size() <= 2) {
      auto b = unhex(w.size() == 2 ? w[1] : "");
      if (!b) {
        emit({{"event", "error"}, {"line", line}, {"message", "not hex"}});
        continue;
      }
      st = radio->start_advertising(*b);
    } else if (c == "stop-advertising" && w.size() == 1) st = radio->stop_advertising();
    else if (c == "scan" && w.size() == 1) st = radio->start_scan();
    else if (c == "stop-scan" && w.size() == 1) st = radio->stop_scan();
    else if (c == "connect" && w.size() == 2) st = radio->connect(w[1]);
    else if (c == "disconnect" && w.size() == 2) st = radio->disconnect(w[1]);
    else if (c == "release" && w.size() == 2) st = radio->release_peripheral(w[1]);
    else if (c == "send" && w.size() == 3) {
      auto b = unhex(w[2]);
      if (!b) {
        emit({{"event", "error"}, {"line", line}, {"message", "not hex"}});
        continue;
      }
      st = radio->send_frame(w[1], *b);
    } else if (c == "caps" && w.size() == 1) {
      const auto caps = radio->capabilities();
      emit({{"event", "caps"}, {"caps", {caps.usable, caps.peripheral, caps.central, caps.multi_role}}});
    } else if (c == "links" && w.size() == 1) {
      emit({{"event", "links"}, {"conn_ids", radio->live_link_ids().value_or(std::vector<std::string>{})}});
    } else if (c == "wait" && w.size() == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(std::strtoul(w[1].c_str(), nullptr, 10), 60'000UL)));
    } else {
      emit({{"event", "error"}, {"line", line}, {"message", kHelp}});
      continue;
    }
    if (!st) emit({{"event", "error"}, {"line", line}, {"message", st.error().message()}});
  }
  radio.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
