/*
 * Runs account discovery on the LAN: start opens a socket, puts a gate in front of its multicast
 * sends and spawns an advert sender and a receiver that share one stop flag. Both get the hub,
 * which records peers in the bridge state, informs the host and then passes them to the page.
 * live_ holds the current run, and whoever takes it out stops it. restart reuses the host and
 * listener kept by the last successful start.
 */
#include "services/discovery/service.hpp"

#include "obs/log/log.hpp"

namespace pn::discovery {

namespace asio = boost::asio;

// ---- hub -------------------------------------------------------------------------

void DiscoveryHub::on_peer_appeared(AcceptedAdvert advert) {
  bool taken = false;
  if (auto host = host_.lock()) taken = host->bridge_sight(advert.device_id, advert.control_addr);
  {
    auto g = bridge_->live.lock();
    auto& e = (*g)[advert.device_id];
    e.control = advert.control_addr;
    e.since.reset();
    // Once taken, an entry stays taken across repeat sightings, so that on_peer_lost still tells
    // the host.
    e.taken = e.taken || taken;
  }
  page_->on_peer_appeared(std::move(advert));
}

void DiscoveryHub::on_peer_lost(std::string device_id) {
  // Copied out under the lock, so the host is called after its release, and only for a peer it had
  // taken.
  std::optional<AccountBridgeState::Entry> removed;
  {
    auto g = bridge_->live.lock();
    if (auto it = g->find(device_id); it != g->end()) {
      removed = it->second;
      g->erase(it);
    }
  }
  if (removed && removed->taken)
    if (auto host = host_.lock()) host->bridge_lost(device_id);
  page_->on_peer_lost(std::move(device_id));
}

void DiscoveryHub::on_discovery_stopped(PnError error) { page_->on_discovery_stopped(std::move(error)); }

// ---- multicast gate ----------------------------------------------------------------

bool MulticastLegGate::should_withhold() {
  bool withhold = false;
  if (auto host = host_.lock()) withhold = !host->nearby_visible() && host->dark_beacon_emitting();
  // 1 is emitting and 2 withheld; the exchange makes the log line appear on a change, not on each
  // send.
  const std::uint8_t next = withhold ? 2 : 1;
  if (state_.exchange(next) != next) {
    if (withhold)
      pn::log::info(kTarget,
                    "account advert MULTICAST leg WITHHELD (DA-1: not discoverable, dark beacon emitting) — LAN "
                    "presence is now the dark beacon plus the unicast supplement, so a peer that cannot resolve our "
                    "beacon tokens cannot see us on LAN");
    else
      pn::log::info(kTarget, "account advert MULTICAST leg emitting");
  }
  return withhold;
}

Status GatedTransport::send_multicast(std::span<const std::uint8_t> bytes) {
  // A withheld send counts as success, so the sender does not see a fault.
  if (gate_->should_withhold()) return {};
  return inner_->send_multicast(bytes);
}

// ---- live discovery ------------------------------------------------------------------

void LiveDiscovery::stop_all() {
  stop->store(true);
  running.store(false);
  guard->lock()->seen.clear();
  // The list is moved out, so a second call finds no tasks, and abort runs without the lock.
  std::vector<JoinHandle<void>> taken = std::move(*tasks.lock());
  for (auto& t : taken) t.abort();
}

// ---- service -----------------------------------------------------------------------

DiscoveryService::DiscoveryService(SocketOpener opener) {
  if (!opener) {
    opener = [](std::uint16_t port, std::shared_ptr<lan_discovery::LocalAddrSource> addrs,
                 std::shared_ptr<Clock> clock) -> Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> {
      auto s = lan_discovery::DiscoverySocket::open(port, std::move(addrs), std::move(clock), true);
      if (!s) return fail(s.error());
      return std::shared_ptr<lan_discovery::DiscoveryTransport>(std::move(*s));
    };
  }
  *opener_.lock() = std::move(opener);
}

Status DiscoveryService::start(const std::shared_ptr<DiscoveryHost>& host, std::shared_ptr<DiscoveryListener> listener) {
  auto hub = std::make_shared<DiscoveryHub>(host, listener, bridge);
  const auto clock = host->discovery_clock();

  // Without an identity there is nothing to advertise: no socket is opened.
  auto id = host->advert_identity();
  // Failing here or at the socket leaves a previous run going, since live_ is not touched until
  // later.
  if (!id) return fail(PnError::no_account());

  SocketOpener opener = *opener_.lock();
  auto socket = opener(host->discovery_port(), host->local_addrs(), clock);
  if (!socket) return fail(socket.error());
  auto gate = std::make_shared<MulticastLegGate>(host);
  auto transport = std::make_shared<GatedTransport>(std::move(*socket), gate);
  auto targets = host->unicast_targets();

  // Shared by the advert context and the service, so replace_advert_cert reaches the running
  // tasks' context without a restart.
  auto holder = std::make_shared<CertHolder>("advert cert holder lock", id->self_cert);
  *cert_holder_.lock() = holder;

  std::shared_ptr<LiveDiscovery> previous;
  {
    auto g = live_.lock();
    previous = std::move(*g);
  }
  if (previous) previous->stop_all();

  auto live = std::make_shared<LiveDiscovery>();
  live->running.store(true);

  auto ctx = std::make_shared<AdvertContext>();
  ctx->account_id = id->account_id;
  ctx->own_fingerprint = id->tls_fingerprint;
  ctx->cert = holder;
  ctx->account_pub = id->account_pub;
  ctx->signing_seed = std::move(id->signing_seed);
  ctx->clock = clock;
  // A strong pointer here would let the tasks keep the host alive; once it is gone the edge reads
  // as 0.
  std::weak_ptr<DiscoveryHost> weak = host;
  ctx->edge = [weak]() -> std::uint64_t {
    auto h = weak.lock();
    return h ? h->lifecycle_edge() : 0;
  };
  std::shared_ptr<const AdvertContext> shared_ctx = ctx;

  auto& rt = host->discovery_runtime();
  auto sender = rt.spawn(run_advert_sender(shared_ctx, transport, live->stop, hub, targets));
  auto receiver = rt.spawn(run_advert_receiver(shared_ctx, transport, live->stop, live->guard, hub));
  {
    // Filled before live_ gets this run, so a concurrent stop that takes it finds both tasks to
    // abort.
    auto t = live->tasks.lock();
    t->push_back(std::move(sender));
    t->push_back(std::move(receiver));
  }

  std::shared_ptr<LiveDiscovery> overtaken;
  {
    auto g = live_.lock();
    overtaken = std::exchange(*g, live);
  }
  // Another start stored its run between our take and our store: nothing
  // else holds it, so stop it here or it would run on unstoppable.
  if (overtaken && overtaken != previous) overtaken->stop_all();

  *inbound_hub_.lock() = hub;
  {
    // Entries with no time get this start's; on_peer_appeared clears it again at the next
    // sighting.
    const std::int64_t now = clock->monotonic_ms();
    auto g = bridge->live.lock();
    for (auto& [idd, e] : *g)
      if (!e.since) e.since = now;
  }
  *restart_hook_.lock() = std::make_shared<RestartHook>(RestartHook{host, std::move(listener)});
  return {};
}

void DiscoveryService::stop() {
  // An explicit stop also cancels a pending resume, so a later restart does not bring discovery
  // back.
  resume_pending_.store(false);
  std::shared_ptr<LiveDiscovery> live;
  {
    auto g = live_.lock();
    live = std::move(*g);
  }
  if (live) live->stop_all();
  cert_holder_.lock()->reset();
}

bool DiscoveryService::is_discovering() {
  auto g = live_.lock();
  return *g && (*g)->is_running();
}

void DiscoveryService::restart(const std::shared_ptr<DiscoveryHost>& host, bool has_identity,
                               const RestartActions& actions) {
  if (has_identity) {
    // Reads and clears the flag in one step, so one pause gives at most one resume; with nothing
    // pending, only a running discovery is restarted.
    const bool pending = resume_pending_.exchange(false);
    if (!pending && !is_discovering()) return;
    std::shared_ptr<RestartHook> hook;
    {
      auto g = restart_hook_.lock();
      // Copied out because start takes this same lock when it stores its own hook.
      hook = *g;
    }
    if (!hook) return;
    auto h = hook->host.lock();
    if (!h) return;
    (void)host;
    Status r = actions.start ? actions.start(hook->listener) : start(h, hook->listener);
    if (!r) pn::log::warn(kTarget, "discovery restart after an account change failed: {}", r.error().display());
    return;
  }
  if (is_discovering()) {
    if (actions.stop)
      actions.stop();
    else
      stop();
    // Set after the stop, because stop() clears the flag and would erase the note to resume.
    resume_pending_.store(true);
  }
}

void DiscoveryService::replace_advert_cert(SignedCertBody cert) {
  std::shared_ptr<CertHolder> holder;
  {
    auto g = cert_holder_.lock();
    holder = *g;
  }
  // Without a holder, as after stop(), the call does nothing; the next start takes its certificate
  // from the host's identity.
  if (holder) *holder->lock() = std::move(cert);
}

}  // namespace pn::discovery
