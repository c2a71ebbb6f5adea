#include "services/discovery/engine/service/loops.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"

namespace pn::discovery {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::udp;

namespace {

std::string first_chars(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

}  // namespace

asio::awaitable<void> run_advert_sender(std::shared_ptr<const AdvertContext> ctx,
                                        std::shared_ptr<lan_discovery::DiscoveryTransport> transport, StopFlag stop,
                                        std::shared_ptr<DiscoveryListener> sink,
                                        std::shared_ptr<UnicastTargetSource> targets) {
  Clock& clock = *ctx->clock;
  FaultTracker tracker;
  std::map<address, std::uint32_t> failures;
  const auto fatal = [&](PnError e) {
    stop->store(true);
    sink->on_discovery_stopped(std::move(e));
  };
  while (!stop->load()) {
    SignedCertBody cert;
    {
      auto g = ctx->cert->lock();
      cert = *g;
    }
    auto datagram = build_advert(ctx->account_id, ctx->own_fingerprint, cert, ctx->signing_seed, clock.unix_now_ms());
    if (!datagram) {
      fatal(datagram.error());
      co_return;
    }
    const auto bytes = crypto::as_bytes(*datagram);

    bool carried = false;
    if (targets) {
      const auto now_targets = targets->targets();
      for (const auto& t : now_targets) {
        auto& count = failures[t];
        if (count >= kUnicastMuteAfter) continue;
        if (auto r = transport->send_unicast(bytes, t); r) {
          count = 0;
          carried = true;
        } else {
          ++count;
          pn::log::debug(kTarget, {{"target", t.to_string()}}, "account-lane unicast advert supplement failed: {}",
                         r.error().display());
          if (count == kUnicastMuteAfter)
            pn::log::debug(kTarget, {{"target", t.to_string()}, {"failures", std::to_string(count)}},
                           "muting this unicast advert target until the network cost moves");
        }
      }
      std::erase_if(failures, [&](const auto& e) {
        return std::find(now_targets.begin(), now_targets.end(), e.first) == now_targets.end();
      });
    } else {
      failures.clear();
    }

    if (auto r = transport->send_multicast(bytes); r) {
      tracker.reset();
    } else if (carried) {
      tracker.reset();
      pn::log::debug(kTarget, "multicast advert refused; the unicast supplement carried it: {}", r.error().display());
    } else {
      auto outcome = co_await handle_transport_fault(clock, r.error(), *transport, stop, tracker, "advert send",
                                                     ctx->edge);
      if (std::holds_alternative<FaultStop>(outcome)) co_return;
      if (auto* e = std::get_if<PnError>(&outcome)) {
        fatal(std::move(*e));
        co_return;
      }
      failures.clear();
      continue;
    }
    if (co_await sleep_unless_stopped(clock, ctx->send_period, stop, ctx->edge) == SleepResult::Stopped) co_return;
  }
}

namespace {

struct ReceiverState {
  struct Peer {
    boost::asio::ip::tcp::endpoint control;
    std::int64_t last_heard = 0;
  };
  std::map<std::string, Peer> peers;
  std::map<address, std::int64_t> drop_log;
  std::int64_t last_sweep = 0;
};

void log_dropped(ReceiverState& st, const AdvertContext& ctx, std::int64_t now, const udp::endpoint& src,
                 std::string_view stage, const DiscoveryAdvert* advert, const lan_discovery::Datagram& d,
                 const PnError& error) {
  const auto every = kDropLogEvery.count();
  if (auto it = st.drop_log.find(src.address()); it != st.drop_log.end() && now - it->second < every) return;
  std::erase_if(st.drop_log, [&](const auto& e) { return now - e.second >= every; });
  // Many spoofed sources must not grow the table: the stalest goes first.
  if (st.drop_log.size() >= kDropLogSources)
    st.drop_log.erase(std::min_element(st.drop_log.begin(), st.drop_log.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; }));
  st.drop_log[src.address()] = now;
  std::string account = "?", cert_aid = "?";
  if (advert != nullptr) {
    account = first_chars(advert->account_id, 8);
    if (auto c = cert_envelope_decode(advert->cert))
      if (auto b = CertBody::from_cbor(c->body)) cert_aid = first_chars(encoding::to_hex(crypto::sha256(b->aid)), 8);
  }
  const std::string mine = first_chars(ctx.account_id, 8);
  const std::string head =
      encoding::to_hex(crypto::ByteView(d.bytes.data(), std::min<std::size_t>(d.bytes.size(), 16)));
  pn::log::debug(kTarget,
                 {{"src", src.address().to_string()},
                  {"stage", std::string(stage)},
                  {"account", account},
                  {"cert_aid", cert_aid},
                  {"mine", mine},
                  {"len", std::to_string(d.bytes.size())},
                  {"head", head}},
                 "dropped an inbound advert ({} failure, account {}, cert aid {}, ours {}, {} bytes starting {}): {}",
                 stage, account, cert_aid, mine, d.bytes.size(), head, error.display());
}

void process(ReceiverState& st, const AdvertContext& ctx, Mutex<AdvertReplayGuard>& guard, DiscoveryListener& sink,
             lan_discovery::Datagram d) {
  const std::int64_t mono = ctx.clock->monotonic_ms();
  const std::string_view text(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
  auto advert = parse_advert(text);
  if (!advert) {
    if (text.find("\"accountId\"") != std::string_view::npos)
      log_dropped(st, ctx, mono, d.from, "parse", nullptr, d, advert.error());
    else
      obs::metrics::increment(metric::kDiscoveryForeignDatagrams);
    return;
  }
  auto ok = validate_advert(*advert, ctx.account_pub, ctx.own_fingerprint, guard, ctx.clock->unix_now_ms());
  if (!ok) {
    log_dropped(st, ctx, mono, d.from, "validate", &*advert, d, ok.error());
    return;
  }
  const boost::asio::ip::tcp::endpoint control(d.from.address(), ctx.control_port);
  auto it = st.peers.find(ok->device_id);
  bool report = false;
  if (it == st.peers.end()) {
    st.peers.emplace(ok->device_id, ReceiverState::Peer{control, mono});
    report = true;
  } else {
    report = it->second.control != control;
    it->second = ReceiverState::Peer{control, mono};
  }
  if (report)
    sink.on_peer_appeared(AcceptedAdvert{ok->device_id, std::move(ok->cert.body),
                                         std::vector<std::uint8_t>(ok->cert.sig.begin(), ok->cert.sig.end()),
                                         control, udp::endpoint(d.from.address(), ctx.discovery_port)});
}

}  // namespace

asio::awaitable<void> run_advert_receiver(std::shared_ptr<const AdvertContext> ctx,
                                          std::shared_ptr<lan_discovery::DiscoveryTransport> transport, StopFlag stop,
                                          SharedReplayGuard guard, std::shared_ptr<DiscoveryListener> sink) {
  Clock& clock = *ctx->clock;
  FaultTracker tracker;
  ReceiverState st;
  st.last_sweep = clock.monotonic_ms();
  while (!stop->load()) {
    auto got = co_await transport->recv_timeout(ctx->recv_timeout);
    if (stop->load()) co_return;
    if (!got) {
      auto outcome = co_await handle_transport_fault(clock, got.error(), *transport, stop, tracker, "recv", ctx->edge);
      if (std::holds_alternative<FaultStop>(outcome)) co_return;
      if (auto* e = std::get_if<PnError>(&outcome)) {
        stop->store(true);
        sink->on_discovery_stopped(std::move(*e));
        co_return;
      }
      continue;
    }
    tracker.reset();
    if (*got) process(st, *ctx, *guard, *sink, std::move(**got));
    const std::int64_t now = clock.monotonic_ms();
    if (now - st.last_sweep >= ctx->prune_interval.count()) {
      st.last_sweep = now;
      std::vector<std::string> lost;
      for (auto it = st.peers.begin(); it != st.peers.end();) {
        if (now - it->second.last_heard >= ctx->stale_window.count()) {
          lost.push_back(it->first);
          it = st.peers.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& id : lost) sink->on_peer_lost(std::move(id));
    }
  }
}

}  // namespace pn::discovery
