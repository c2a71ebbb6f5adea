#include "services/discovery/nearby/receive_loop.hpp"

#include <algorithm>
#include <vector>

#include "obs/log/log.hpp"
#include "platform/net/socket_addr.hpp"
#include "services/discovery/nearby/announce.hpp"

namespace pn::nearby {

namespace asio = boost::asio;

namespace {

std::string control_text(const asio::ip::udp::endpoint& from) {
  return platform::net::socket_addr_text(asio::ip::tcp::endpoint(from.address(), kControlPort));
}

// The beacons that stay the same from advert to advert within an epoch (the
// friend tags); a sealed sibling beacon is new each time.
std::vector<std::string> steady_tokens(const std::optional<std::vector<std::string>>& tokens) {
  std::vector<std::string> out;
  if (tokens)
    for (const auto& t : *tokens)
      if (t.size() == kFriendTagHexChars) out.push_back(t);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

asio::awaitable<void> recv_loop(std::shared_ptr<lan_discovery::DiscoveryTransport> socket, std::string own_fingerprint,
                                std::chrono::milliseconds stale_window, discovery::StopFlag stop,
                                std::shared_ptr<NearbyDiscoveryListener> listener, std::shared_ptr<Clock> clock,
                                std::shared_ptr<RecvLoopShared> shared) {
  discovery::FaultTracker tracker;
  // At most kSeenCap entries: a new id beyond the cap is dropped unrecorded,
  // so a flood of fresh ids costs the listener nothing.
  std::unordered_map<std::string, SeenPeer> own_table;
  auto& seen = shared ? shared->seen : own_table;
  auto sweep = [&](std::int64_t now) {
    std::vector<std::pair<std::string, std::int64_t>> gone;
    std::vector<std::pair<std::string, std::string>> silent;
    for (auto& [id, entry] : seen) {
      if (now - entry.last_ms >= stale_window.count()) {
        gone.emplace_back(id, entry.last_ms);
        continue;
      }
      std::erase_if(entry.sources, [&](const SeenSource& s) {
        if (now - s.last_ms < stale_window.count()) return false;
        silent.emplace_back(id, s.addr);
        return true;
      });
    }
    for (const auto& [id, addr] : silent) {
      pn::log::debug(kNearbyTarget, {{"peer", id}, {"addr", addr}},
                     "nearby LAN peer silent at one of its addresses — its id is still heard elsewhere");
      if (listener) listener->on_device_silent_at(id, addr);
    }
    for (const auto& [id, t] : gone) {
      seen.erase(id);
      pn::log::debug(kNearbyTarget,
                     {{"peer", id},
                      {"last_advert_ms", std::to_string(now - t)},
                      {"stale_after_ms", std::to_string(stale_window.count())}},
                     "nearby LAN peer went stale — no advert within the window");
      if (listener) listener->on_device_lost(id);
    }
  };
  std::int64_t last_sweep = clock->monotonic_ms();
  while (!stop->load()) {
    if (shared && shared->report_seen.exchange(false) && listener)
      for (const auto& [id, entry] : seen) listener->on_device_appeared(entry.device);
    auto got = co_await socket->recv_timeout(kRecvTimeout);
    if (stop->load()) break;
    if (!got) {
      auto outcome =
          co_await discovery::handle_transport_fault(*clock, got.error(), *socket, stop, tracker, "nearby recv");
      if (std::holds_alternative<discovery::FaultStop>(outcome)) break;
      if (auto* e = std::get_if<PnError>(&outcome)) {
        stop->store(true);
        if (listener) listener->on_discovery_stopped(std::move(*e));
        break;
      }
      continue;
    }
    tracker.reset();
    const std::int64_t now = clock->monotonic_ms();
    if (*got) {
      const auto& d = **got;
      auto a = NearbyAdvert::read(d.bytes, own_fingerprint);
      if (a && shared && !shared->own_device_id.empty() && a->pel.device_id == shared->own_device_id) a.reset();
      if (a) {
        const std::string from = control_text(d.from);
        if (auto it = seen.find(a->pel.device_id); it != seen.end()) {
          auto& entry = it->second;
          entry.last_ms = now;
          if (steady_tokens(entry.device.friend_tokens) != steady_tokens(a->friend_tokens)) {
            // New friend tags (a friendship or a shared device since): what
            // they name is read again, as at a first sighting.
            entry.device.friend_tokens = a->friend_tokens;
            NearbyDevice again = entry.device;
            again.control_addr = from;
            if (listener) listener->on_device_appeared(std::move(again));
          }
          if (listener) listener->on_device_seen_again(a->pel.device_id, from);
          auto source = std::find_if(entry.sources.begin(), entry.sources.end(),
                                     [&](const SeenSource& s) { return s.addr == from; });
          if (source != entry.sources.end()) {
            source->last_ms = now;
          } else if (entry.sources.size() < kSourcesPerId) {
            entry.sources.push_back({from, now});
            if (listener)
              listener->on_device_heard_elsewhere(NearbyDevice{a->pel.device_id, a->alias, a->pel.type, a->fingerprint,
                                                               from, a->identity_token, a->friend_tokens});
          }
        } else if (seen.size() < kSeenCap) {
          NearbyDevice dev{a->pel.device_id, a->alias, a->pel.type, a->fingerprint, from, a->identity_token,
                           a->friend_tokens};
          seen.emplace(dev.device_id, SeenPeer{now, dev, {SeenSource{from, now}}});
          pn::log::debug(kNearbyTarget, {{"peer", dev.device_id}, {"addr", dev.control_addr}},
                         "nearby LAN peer appeared");
          if (listener) listener->on_device_appeared(std::move(dev));
        }
      }
    }
    if (now - last_sweep >= kSweepEvery.count()) {
      last_sweep = now;
      sweep(now);
    }
  }
  // Stopped, nothing is heard any more, but what was heard still ages out:
  // a row an announce raised must not stay online because nobody listens.
  socket.reset();
  while (!seen.empty()) {
    if (!co_await clock->sleep_for(kSweepEvery)) co_return;
    sweep(clock->monotonic_ms());
  }
}

NearbyDiscoveryService::NearbyDiscoveryService(std::string own_fingerprint, SocketOpener opener,
                                               std::shared_ptr<Clock> clock, std::chrono::milliseconds stale_window,
                                               std::string own_device_id)
    : own_fingerprint_(std::move(own_fingerprint)),
      own_device_id_(std::move(own_device_id)),
      stale_window_(stale_window),
      opener_(std::move(opener)),
      clock_(std::move(clock)) {}

// The loop's wait on the socket can be woken by the port's reader thread at
// any moment: the loop ends before its runtime does, or that wake-up would
// find a runtime half torn down. Only a plain thread can wait for it.
void NearbyDiscoveryService::end_loop(std::optional<JoinHandle<void>> task) {
  if (!task) return;
  task->abort();
  if (!async_runtime::detail::in_runtime_context()) (void)task->wait();
}

NearbyDiscoveryService::~NearbyDiscoveryService() {
  if (auto flag = std::exchange(*stop_.lock(), nullptr)) flag->store(true);
  end_loop(std::exchange(*task_.lock(), std::nullopt));
  std::shared_ptr<SafeRuntime> rt = std::exchange(*rt_.lock(), nullptr);
}

void NearbyDiscoveryService::set_listener(std::shared_ptr<NearbyDiscoveryListener> listener) {
  std::shared_ptr<NearbyDiscoveryListener> old;
  auto g = listener_.lock();
  old = std::exchange(*g, std::move(listener));
}

Status NearbyDiscoveryService::start() {
  if (started_.load()) return {};
  // A stopped run may still be ageing out what it heard: it ends here, and
  // its table goes on ageing in the new loop.
  std::shared_ptr<RecvLoopShared> previous = *shared_.lock();
  end_loop(std::exchange(*task_.lock(), std::nullopt));
  std::exchange(*rt_.lock(), nullptr).reset();
  auto socket = opener_();
  if (!socket) return fail(socket.error());
  auto rt = SafeRuntime::build(RuntimeOptions{.worker_threads = 2, .clock = clock_, .thread_name = "pn-nearby-scan"});
  if (!rt) return fail(ErrorKind::Transport, "nearby discovery runtime: {}", rt.error().message());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<NearbyDiscoveryListener> listener = *listener_.lock();
  auto shared = std::make_shared<RecvLoopShared>();
  shared->own_device_id = own_device_id_;
  if (previous) shared->seen = std::move(previous->seen);
  auto task =
      (*rt)->spawn(recv_loop(std::move(*socket), own_fingerprint_, stale_window_, stop, listener, clock_, shared));
  discovery::StopFlag old_flag;
  std::optional<JoinHandle<void>> old_task;
  std::shared_ptr<SafeRuntime> old_rt;
  old_flag = std::exchange(*stop_.lock(), stop);
  old_task = std::exchange(*task_.lock(), std::move(task));
  old_rt = std::exchange(*rt_.lock(), std::move(*rt));
  *shared_.lock() = std::move(shared);
  started_.store(true);
  return {};
}

void NearbyDiscoveryService::report_seen() {
  if (auto shared = *shared_.lock()) shared->report_seen.store(true);
}

void NearbyDiscoveryService::stop() {
  if (!started_.exchange(false)) return;
  // The loop closes its socket and ages out what it heard; its task and
  // runtime end with the next start or with the service.
  if (auto flag = std::exchange(*stop_.lock(), nullptr)) flag->store(true);
}

}  // namespace pn::nearby
