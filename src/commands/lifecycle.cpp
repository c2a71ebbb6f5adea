#include "commands/lifecycle.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "ble_radio/probe.hpp"
#include "ble_radio/radio.hpp"
#include "commands/families.hpp"
#include "commands/file_rules.hpp"
#include "commands/offload.hpp"
#include "commands/runtime.hpp"
#include "obs/log/log.hpp"
#include "peer_wifi/peer_wifi.hpp"
#include "platform/thread/os_thread.hpp"
#include "platform/net_cost/registry.hpp"
#include "ports/ble_radio.hpp"
#include "ports/ble_radio_listener.hpp"
#include "state/resumed_sends.hpp"
#include "runtime/core_session/verbs/local.hpp"

namespace pn::desktop::commands {

namespace {

namespace fs = std::filesystem;

// Runs `probe` on a new thread and waits for its answer until `limit_ms`
// have passed on the clock. Nothing when it is silent, ends without
// answering, or its thread cannot be started. A late answer is dropped.
template <class T>
std::optional<T> probe_within(Clock& clock, std::int64_t limit_ms,
                              const std::function<void(const std::function<void(T)>&)>& probe) {
  struct Cell {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> answer;
    bool ended = false;
  };
  auto cell = std::make_shared<Cell>();
  // Counted from the probe's start: a probe that answers (or hangs) before
  // this thread looks at the clock again has the same limit.
  const std::int64_t deadline = clock.monotonic_ms() + limit_ms;
  auto thread = spawn_os_thread("pn-ble-probe", [cell, probe] {
    probe([&cell](T v) {
      std::lock_guard lock(cell->mutex);
      if (!cell->answer) cell->answer = v;
    });
    {
      std::lock_guard lock(cell->mutex);
      cell->ended = true;
    }
    cell->cv.notify_all();
  });
  if (!thread) return std::nullopt;
  // A probe that hung (a stack that never answers) cannot be cut short; the
  // process's exit does not wait for it.
  thread->detach_for_process();
  std::unique_lock lock(cell->mutex);
  // The deadline is the clock's: wake now and then to look at it.
  while (!cell->answer && !cell->ended && clock.monotonic_ms() < deadline)
    cell->cv.wait_for(lock, std::chrono::milliseconds(10));
  return cell->answer;
}

bool ble_disabled(const PlatformWiring& w) { return w.env("PN_BLE_DISABLE_ADAPTER").has_value(); }

// The BLE radio the open registers, after its probes.
std::shared_ptr<BleRadio> make_radio(const PlatformWiring& w, std::shared_ptr<BleRadioListener> listener,
                                     std::weak_ptr<CoreSession> session) {
  using ble_radio::RadioState;
  RadioState state = RadioState::Off;
  if (!ble_disabled(w)) {
    const auto present = probe_within<bool>(*w.clock, kBleAdapterProbeMs, w.probe_ble_adapter);
    if (!present)
      w.console(fmt::format(
          "[pellun/ble] Bluetooth adapter probe did not answer within {}s — treating this machine as having no radio",
          kBleAdapterProbeMs / 1000));
    if (!present || !*present) {
      w.console("[pellun/ble] no Bluetooth LE adapter — BLE control plane stays unregistered (LAN/server transports "
                "unaffected)");
      return nullptr;
    }
    const auto role = probe_within<std::uint8_t>(*w.clock, kBlePeripheralProbeMs, w.probe_ble_peripheral_role);
    if (!role)
      w.console(fmt::format("[pellun/ble] ERROR peripheral-role probe did not answer within {}s — staying CENTRAL-ONLY",
                            kBlePeripheralProbeMs / 1000));
    state = role == std::uint8_t{2} ? RadioState::Peripheral : RadioState::CentralOnly;
  }
  SafeRuntime& rt = w.actor_runtime ? *w.actor_runtime : shell_runtime();
  if (auto medium = w.env("PN_BLE_SIM_SOCKET"); medium && state != RadioState::Off)
    return ble_radio::make_medium_ble_radio(state, *medium, std::move(listener), rt,
                                            [console = w.console](const std::string& l) { console(l); });
  return ble_radio::make_ble_radio(state, std::move(session), rt);
}

std::shared_ptr<platform::peer_wifi::PeerWifiPort> make_peer_wifi(const PlatformWiring& w) {
  auto adapter = w.peer_wifi_port ? w.peer_wifi_port() : peer_wifi::make_peer_wifi_adapter(w.probe_peer_wifi());
  peer_wifi::set_shell_adapter(adapter);
  return adapter;
}

std::shared_ptr<platform::net_cost::NetworkCostProvider> make_net_cost(const PlatformWiring& w) {
  auto provider = std::make_shared<net_cost::NetCostProvider>();
  if (auto started = net_cost::start_cost_thread(provider, w.read_network_cost); !started)
    log::warn("pellun_desktop_lib::net_cost::sys", "net-cost: the connection-cost thread did not start: {}",
              started.error().message());
  return provider;
}

// Creates a directory with its parents; one that exists is fine.
std::error_code create_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (!ec && !fs::is_directory(p, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  return ec;
}

// Any entry counts; an error while looking counts as absent.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Steps 3 to 10 of new_core: the directories, the opening on an offload
// thread, the quit-on-close marker, the download directory, the two slots.
asio::awaitable<Outcome> open_and_store(CoreState* state, std::optional<std::string> download_arg,
                                        PlatformWiring wiring) {
  const fs::path data_dir = core_session::choose_data_dir();
  if (auto ec = create_dirs(data_dir))
    co_return reject(PnError::io(fmt::format("create app dir {}: {}", data_dir.string(), ec.message())));
  // A requested folder that cannot be created gives way to the default, silently.
  fs::path download = core_session::default_download_dir(data_dir);
  // A NUL would cut the name the system sees short of the one stored: unusable.
  if (download_arg && !download_arg->empty() && download_arg->find('\0') == std::string::npos &&
      !create_dirs(*download_arg))
    download = *download_arg;
  if (auto ec = create_dirs(download))
    co_return reject(PnError::io(fmt::format("create download dir {}: {}", download.string(), ec.message())));

  std::function<Result<std::shared_ptr<CoreSession>>()> body = [data_dir, wiring = std::move(wiring)] {
    auto opened = install_platform_adapters(data_dir, wiring);
    // Texts an earlier run staged in the shared temporary folder.
    if (opened) files::remove_stale_staged();
    return opened;
  };
  auto offloaded = run_offloaded(std::move(body));
  auto ran = co_await std::move(offloaded);
  if (!ran || !*ran) {
    // On the terminal and, when the folder was ours to open, in its journal.
    const PnError& e = !ran ? ran.error() : ran->error();
    log::error("pn::desktop", "new_core failed, the core stays closed: {}", e.display());
    co_return reject(e);
  }
  std::shared_ptr<CoreSession> session = std::move(**ran);

  QUIT_ON_CLOSE.store(entry_exists(data_dir / kQuitOnCloseMarker));
  if (auto set = session->settings().set_download_dir(download, 0); !set) co_return reject(set.error());
  {
    auto dir = state->app_dir.lock();
    *dir = data_dir;
  }
  watch_resumed_sends(*state, *session);
  std::shared_ptr<CoreSession> earlier;
  {
    auto slot = state->session.lock();
    earlier = std::exchange(*slot, std::move(session));
  }
  co_return Json(nullptr);
}

asio::awaitable<Outcome> new_core(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(download_arg, c.args().optional<std::string>("downloadDir"));
  if (*state->session.lock()) co_return Json(nullptr);

  // One opening at a time: a call that arrives meanwhile waits for its outcome.
  auto [tx, rx] = OneShot<Outcome>::make();
  bool first = false;
  {
    auto waiting = state->opening.lock();
    // An opening may have finished since the first look: it set the session
    // before it let go of the opening slot.
    if (*state->session.lock()) co_return Json(nullptr);
    if (!waiting->has_value()) {
      waiting->emplace();
      first = true;
    } else {
      auto sender = std::make_shared<OneShot<Outcome>::Sender>(std::move(tx));
      (*waiting)->push_back([sender](const Outcome& o) { sender->send(o); });
    }
  }
  if (!first) {
    std::optional<Outcome> theirs = co_await rx.receive();
    co_return theirs ? std::move(*theirs) : Outcome(Json(nullptr));
  }
  // A PlatformWiring registered as managed state replaces the platform's own.
  const PlatformWiring* custom = c.states->find<PlatformWiring>();
  PlatformWiring wiring = custom ? *custom : platform_wiring();
  auto opening = open_and_store(state, std::move(download_arg), std::move(wiring));
  Outcome out = co_await std::move(opening);
  std::vector<std::function<void(const Outcome&)>> waiters;
  {
    auto waiting = state->opening.lock();
    waiters = std::move(**waiting);
    waiting->reset();
  }
  for (auto& w : waiters) w(out);
  co_return out;
}

}  // namespace

PlatformWiring platform_wiring() {
  PlatformWiring w;
  w.clock = system_clock();
  w.env = core_session::process_env;
  w.open_session = [](const fs::path& dir, PlatformAdapters adapters) {
    OpenOptions o;
    o.data_dir = dir;
    o.platform = std::move(adapters);
    return CoreSession::open(std::move(o));
  };
  w.probe_ble_adapter = ble_radio::probe_ble_adapter;
  w.probe_ble_peripheral_role = ble_radio::probe_ble_peripheral_role;
  w.probe_peer_wifi = peer_wifi::probe_peer_wifi_capability;
  w.read_network_cost = net_cost::read_network_cost;
  w.console = [](std::string_view line) {
    const std::string text = std::string(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  };
  return w;
}

Result<std::shared_ptr<CoreSession>> install_platform_adapters(const fs::path& data_dir, const PlatformWiring& w) {
  // The open calls them once the session is built; they hold the wiring,
  // which outlives the open.
  PlatformAdapters adapters;
  adapters.ble_radio = [&w](std::shared_ptr<BleRadioListener> listener, std::weak_ptr<CoreSession> session) {
    return make_radio(w, std::move(listener), std::move(session));
  };
  adapters.peer_wifi = [&w] { return make_peer_wifi(w); };
  adapters.network_cost = [&w] { return make_net_cost(w); };
  return w.open_session(data_dir, std::move(adapters));
}

namespace {

Outcome set_app_foreground(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(foreground, c.args().required<bool>("isForeground"));
  PN_TRY(core, state->core());
  core->on_app_foreground(foreground);
  return Json(nullptr);
}

}  // namespace

std::span<const CommandRow> lifecycle_commands() {
  static const CommandRow rows[] = {
      {.name = "new_core", .async = new_core},
      {.name = "set_app_foreground", .sync = set_app_foreground},
  };
  return rows;
}

}  // namespace pn::desktop::commands
