#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ble_medium/socket_stack.hpp"
#include "ble_radio/probe.hpp"

namespace pn::desktop::ble_radio {

namespace {

constexpr auto kJoinLimit = std::chrono::seconds(5);

void console(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// A probe sees nothing of the air.
struct NoEvents final : BleStackEvents {
  void radio_state(bool) override {}
  void advertisement(std::uint64_t, std::int16_t, std::vector<AdSection>) override {}
  void watcher_stopped(bool) override {}
  void advertisement_status(AdvertStatus) override {}
  void notification(std::uint64_t, std::vector<std::uint8_t>) override {}
  void connection_lost(std::uint64_t) override {}
  void subscribers_changed(std::vector<std::string>) override {}
  void write_requested(std::string, std::uint32_t, std::vector<std::uint8_t>, WriteDeferral) override {}
};

// Asks the medium named by PN_BLE_SIM_SOCKET one probe question and waits
// for the answer without a limit: the limit is the caller's. The reason
// when there is no medium to ask.
using Ask = void (BleStack::*)(std::function<void(ProbeAnswer)>);
ProbeAnswer ask_medium(Ask ask) {
  const char* socket = std::getenv("PN_BLE_SIM_SOCKET");
  if (!socket || !*socket)
    return {false, "no Bluetooth LE stack is built into this program, and PN_BLE_SIM_SOCKET names no simulated medium"};
  NoEvents sink;
  auto stack = ble_medium::connect_socket_stack(socket, sink, kJoinLimit);
  if (!stack) return {false, stack.error().message()};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ProbeAnswer> got;
  ((**stack).*ask)([&](ProbeAnswer a) {
    std::lock_guard g(mu);
    got = std::move(a);
    cv.notify_all();
  });
  std::unique_lock g(mu);
  cv.wait(g, [&] { return got.has_value(); });
  return *got;
}

}  // namespace

void probe_ble_adapter(const std::function<void(bool)>& answer) {
  const ProbeAnswer a = ask_medium(&BleStack::probe_adapter);
  if (!a.yes) console(fmt::format("[pellun/ble] no Bluetooth adapter ({})", a.reason));
  answer(a.yes);
}

void probe_ble_peripheral_role(const std::function<void(std::uint8_t)>& answer) {
  const ProbeAnswer a = ask_medium(&BleStack::probe_peripheral);
  if (a.yes) {
    console("[pellun/ble] peripheral role available (GATT server can be built) — this machine CAN advertise");
    return answer(2);
  }
  console(fmt::format("[pellun/ble] ERROR this machine has no usable BLE peripheral role ({}) — staying CENTRAL-ONLY: "
                      "it can dial peers but no peer can discover or dial it. LAN/server control is unaffected",
                      a.reason));
  answer(1);
}

}  // namespace pn::desktop::ble_radio
