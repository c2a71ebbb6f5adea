#include "session/peer_wifi/peer_wifi_service.hpp"

#include <fmt/format.h>

#include "domain/named_mutex.hpp"
#include "obs/log/log.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "services/nearby/recv/group_hold.hpp"
#include "services/peer_wifi/awdl.hpp"
#include "services/peer_wifi/consent.hpp"
#include "services/peer_wifi/handshake.hpp"
#include "services/sessions/paths/probe.hpp"

namespace pn::peer_wifi_service {

namespace asio = boost::asio;
using peer_wifi::ElectedLane;
using peer_wifi::PeerWifiError;

namespace {

PnError not_running() { return PnError::transport("the peer wi-fi service is not running"); }

peer_wifi::FormationSteps steps_of(PeerWifiService& s, const peer_wifi::LinkKey& key, const std::string& session_id,
                                   ControlTransportHandle wire, const control::PeerWifiCapsAdv& local) {
  return peer_wifi::FormationSteps{key,  session_id, std::move(wire), s.formation().port(),
                                   s.formation().clock(), s.formation().table(), local};
}

asio::awaitable<std::variant<PeerAddr, PeerWifiError>> run_role(peer_wifi::FormationSteps steps) {
  switch (steps.key.lane) {
    case ElectedLane::Host:
      co_return co_await peer_wifi::run_host(steps);
    case ElectedLane::Join:
      co_return co_await peer_wifi::run_join(steps);
    case ElectedLane::Awdl:
      break;
  }
  co_return peer_wifi::AwdlNoBridge{};
}

// The awdl lane's adoption: tokens handed over, the link armed and up.
asio::awaitable<std::optional<PeerWifiError>> adopt_awdl_link(peer_wifi::Formation& formation,
                                                              control::PeerWifiCapsAdv local,
                                                              control::PeerWifiCapsAdv peer) {
  auto& registry = formation.awdl();
  if (auto refused = peer_wifi::awdl::adoption_token(registry, local, peer)) co_return refused;
  co_return co_await peer_wifi::awdl::adopt(registry, formation.clock());
}

// The sending device dials over the bridge: its loopback listeners stand in
// for the peer's control address and data plane.
asio::awaitable<std::variant<platform::awdl::BridgeDialInfo, PeerWifiError>> dial_over_awdl(
    peer_wifi::Formation& formation, control::PeerWifiCapsAdv local, control::PeerWifiCapsAdv peer) {
  if (auto failed = co_await adopt_awdl_link(formation, std::move(local), std::move(peer))) co_return *failed;
  auto bridge = formation.awdl().bridge();
  if (!bridge) co_return PeerWifiError{peer_wifi::AwdlNoBridge{}};
  auto opened = co_await bridge->open_dialing_bridge();
  if (!opened) co_return peer_wifi::awdl::display_error(opened.error());
  co_return std::move(*opened);
}

// The receiving device serves the bridge: the peer's lanes reach its own
// LAN control listener and data plane.
asio::awaitable<std::variant<PeerAddr, PeerWifiError>> serve_over_awdl(peer_wifi::Formation& formation,
                                                                       control::PeerWifiCapsAdv local,
                                                                       control::PeerWifiCapsAdv peer) {
  if (auto failed = co_await adopt_awdl_link(formation, std::move(local), std::move(peer))) co_return *failed;
  auto bridge = formation.awdl().bridge();
  if (!bridge) co_return PeerWifiError{peer_wifi::AwdlNoBridge{}};
  if (auto served = co_await bridge->open_serving_bridge(); !served)
    co_return peer_wifi::awdl::display_error(served.error());
  co_return PeerAddr(asio::ip::address_v4::loopback(), peer_wifi::kGroupControlPort);
}

// The sending device's attempt, in the order the send path calls it.
class SendFormation final : public paths::DirectLinkFormation {
 public:
  SendFormation(std::weak_ptr<PeerWifiService> service, std::string peer_id, paths::ProbeSession session)
      : service_(std::move(service)), peer_id_(std::move(peer_id)), session_(std::move(session)) {}

  Status begin_formation(const std::string& session_id, const control::PeerWifiCapsAdv& local,
                         const control::PeerWifiCapsAdv& peer) override {
    auto svc = service_.lock();
    if (!svc || !svc->running()) return fail(not_running());
    auto a = attempt_.lock();
    a->ctx = peer_wifi::FormationContext{local, peer, svc->context().local_device_id(), peer_id_, session_id};
    auto begun = svc->formation().begin(a->ctx);
    if (auto* e = std::get_if<PeerWifiError>(&begun)) return fail(peer_wifi::to_pn_error(*e));
    a->elected_ms = svc->formation().clock()->monotonic_ms();
    log::debug(peer_wifi::kLog,
               {{"peer", peer_id_.substr(0, 8)},
                {"role", std::string(peer_wifi::elected_lane_text(std::get<ElectedLane>(begun)))}},
               "sending over a direct wi-fi group in the elected role");
    return {};
  }

  void start_attempt(const std::string&, ElectedLane role) override {
    auto svc = service_.lock();
    if (!svc) return;
    peer_wifi::FormationContext ctx = attempt_.lock()->ctx;
    auto started = svc->formation().start_attempt(ctx, role);
    auto a = attempt_.lock();
    if (auto* e = std::get_if<PeerWifiError>(&started)) {
      a->error = std::move(*e);
      return;
    }
    a->key = std::get<peer_wifi::LinkKey>(started);
    // This user consented while the path was picked.
    if (auto refused = svc->formation().record_outcome(*a->key, true)) a->error = std::move(*refused);
  }

  asio::awaitable<Result<PeerAddr>> host(const std::string& session_id, ControlTransportHandle wire) override {
    co_return co_await step(session_id, std::move(wire));
  }
  asio::awaitable<Result<PeerAddr>> join(const std::string& session_id, ControlTransportHandle wire) override {
    co_return co_await step(session_id, std::move(wire));
  }

  bool has_awdl_bridge() override {
    auto svc = service_.lock();
    return svc && peer_wifi::awdl::has_bridge(svc->formation().awdl());
  }
  asio::awaitable<Result<PeerAddr>> adopt_awdl(const std::string&) override {
    auto svc = service_.lock();
    if (!svc) co_return fail(not_running());
    control::PeerWifiCapsAdv local, peer;
    {
      auto a = attempt_.lock();
      if (a->error) co_return fail(peer_wifi::to_pn_error(*a->error));
      if (!a->key) co_return fail(not_running());
      local = a->ctx.local_caps;
      peer = a->ctx.peer_caps;
    }
    auto dialed = co_await dial_over_awdl(svc->formation(), std::move(local), std::move(peer));
    auto a = attempt_.lock();
    if (auto* e = std::get_if<PeerWifiError>(&dialed)) {
      a->error = *e;
      co_return fail(peer_wifi::to_pn_error(*e));
    }
    const auto& info = std::get<platform::awdl::BridgeDialInfo>(dialed);
    a->group_peer = info.control;
    a->bridged_data = info.data;
    co_return info.control;
  }
  std::optional<PeerAddr> bridged_data_addr(const std::string&) override { return attempt_.lock()->bridged_data; }
  void record_unbridged_awdl(const std::string&) override {
    auto svc = service_.lock();
    std::optional<peer_wifi::LinkKey> key;
    {
      auto a = attempt_.lock();
      key = std::exchange(a->key, std::nullopt);
      a->error = peer_wifi::AwdlNoBridge{};
    }
    if (svc && key) svc->formation().abandon(*key);
  }

  asio::awaitable<std::optional<ControlTransportHandle>> probe_group_peer(PeerAddr) override {
    auto svc = service_.lock();
    if (!svc) co_return std::nullopt;
    std::optional<PeerAddr> peer;
    std::optional<boost::asio::ip::address> local;
    std::int64_t elected_ms = 0;
    {
      auto a = attempt_.lock();
      peer = a->group_peer;
      elected_ms = a->elected_ms;
      if (a->key)
        if (auto row = svc->formation().table().row(*a->key); row && row->local_ip) {
          boost::system::error_code ec;
          auto ip = boost::asio::ip::make_address(*row->local_ip, ec);
          if (!ec) local = ip;
        }
    }
    if (!peer) co_return std::nullopt;
    const std::string at = paths::socket_addr_text(*peer);
    const auto& clock = svc->formation().clock();
    const std::int64_t dialed_ms = clock->monotonic_ms();
    auto dial = svc->context().confirm_group_link(session_, *peer, local);
    Result<ControlTransportHandle> confirmed = co_await std::move(dial);
    // The figures the formation's time budget is judged by.
    if (confirmed) {
      const std::int64_t now = clock->monotonic_ms();
      log::debug(peer_wifi::kLog,
                 {{"peer", peer_id_.substr(0, 8)},
                  {"addr", at},
                  {"since_election_ms", std::to_string(now - elected_ms)},
                  {"dial_ms", std::to_string(now - dialed_ms)}},
                 "the peer confirmed the group link");
    }
    auto a = attempt_.lock();
    if (!confirmed) {
      a->error = peer_wifi::Unconfirmed{at, confirmed.error().message()};
      co_return std::nullopt;
    }
    std::optional<PeerAddr> mine;
    if (local) mine = PeerAddr(*local, 0);
    a->confirmed = peer_wifi::ConfirmedLink{*confirmed, mine, *peer};
    co_return *confirmed;
  }

  void finish_formation(const std::string&, bool) override {
    auto svc = service_.lock();
    std::optional<peer_wifi::LinkKey> key;
    std::variant<peer_wifi::ConfirmedLink, PeerWifiError> outcome = PeerWifiError{peer_wifi::AwdlNoBridge{}};
    {
      auto a = attempt_.lock();
      key = a->key;
      if (a->error)
        outcome = *a->error;
      else if (a->confirmed)
        outcome = *a->confirmed;
      else
        outcome = PeerWifiError{peer_wifi::Unconfirmed{
            a->group_peer ? paths::socket_addr_text(*a->group_peer) : std::string("the group"),
            fmt::format("no probe answer within {}s", paths::kGroupProbeLimit.count() / 1000)}};
    }
    // A start that was refused ends here: nothing counted, nothing torn down.
    if (!svc || !key) return;
    auto finished = svc->formation().finish(*key, std::move(outcome));
    if (auto* hold = std::get_if<std::shared_ptr<peer_wifi::GroupHold>>(&finished)) attempt_.lock()->hold = *hold;
  }

  std::shared_ptr<void> take_group_hold(const std::string&) override { return std::move(attempt_.lock()->hold); }

  asio::awaitable<void> send_failed_notice(const std::string& session_id, ControlTransportHandle wire) override {
    co_await peer_wifi::send_keep_waiting(std::move(wire), session_id, "failed", 0);
  }

 private:
  asio::awaitable<Result<PeerAddr>> step(const std::string& session_id, ControlTransportHandle wire) {
    auto svc = service_.lock();
    if (!svc) co_return fail(not_running());
    std::optional<peer_wifi::FormationSteps> steps;
    {
      auto a = attempt_.lock();
      if (a->error) co_return fail(peer_wifi::to_pn_error(*a->error));
      if (!a->key) co_return fail(not_running());
      steps.emplace(steps_of(*svc, *a->key, session_id, std::move(wire), a->ctx.local_caps));
    }
    auto ran = co_await run_role(std::move(*steps));
    auto a = attempt_.lock();
    if (auto* e = std::get_if<PeerWifiError>(&ran)) {
      a->error = *e;
      co_return fail(peer_wifi::to_pn_error(*e));
    }
    a->group_peer = std::get<PeerAddr>(ran);
    co_return *a->group_peer;
  }

  struct Attempt {
    peer_wifi::FormationContext ctx;
    std::optional<peer_wifi::LinkKey> key;
    std::optional<PeerWifiError> error;
    std::optional<PeerAddr> group_peer;
    std::optional<PeerAddr> bridged_data;  // the awdl bridge's data listener
    std::optional<peer_wifi::ConfirmedLink> confirmed;
    std::shared_ptr<peer_wifi::GroupHold> hold;
    std::int64_t elected_ms = 0;  // monotonic
  };
  std::weak_ptr<PeerWifiService> service_;
  std::string peer_id_;
  paths::ProbeSession session_;
  Mutex<Attempt> attempt_{"peer wifi send attempt lock"};
};

// The receive driver's table keeps the group until the session ends.
class HeldGroup final : public nearby::recv::group_hold::HeldGroup {
 public:
  explicit HeldGroup(std::shared_ptr<peer_wifi::GroupHold> hold) : hold_(std::move(hold)) {}
  void release() override { hold_->release(); }

 private:
  std::shared_ptr<peer_wifi::GroupHold> hold_;
};

// By value: the frame outlives the call that made it.
asio::awaitable<bool> consent_of(std::weak_ptr<PeerWifiService> weak, std::string peer_id, std::string session_id,
                                 ElectedLane lane) {
  auto self = weak.lock();
  if (!self) co_return false;
  co_return co_await self->sender_consent(std::move(peer_id), std::move(session_id), lane);
}

}  // namespace

PeerWifiService::PeerWifiService(std::shared_ptr<PeerWifiServiceContext> context, peer_wifi::Formation& formation)
    : context_(std::move(context)), formation_(formation) {}

void PeerWifiService::start() { running_.store(true); }
void PeerWifiService::async_stop() { running_.store(false); }

std::shared_ptr<paths::DirectLinkFormation> PeerWifiService::send_formation(const std::string& peer_id,
                                                                            paths::ProbeSession session) {
  return std::make_shared<SendFormation>(weak_from_this(), peer_id, std::move(session));
}

paths::PeerWifiContext PeerWifiService::send_context(const std::string& peer_id, paths::ProbeSession session) {
  paths::PeerWifiContext ctx;
  ctx.peer_device_id = peer_id;
  ctx.local_device_id = context_->local_device_id();
  ctx.service = send_formation(peer_id, std::move(session));
  std::weak_ptr<PeerWifiService> weak = weak_from_this();
  ctx.local_caps = [weak] {
    auto self = weak.lock();
    return self ? self->context().local_caps() : control::PeerWifiCapsAdv{};
  };
  ctx.await_consent = [weak, peer_id](std::string session_id, ElectedLane lane) {
    return consent_of(weak, peer_id, std::move(session_id), lane);
  };
  return ctx;
}

asio::awaitable<bool> PeerWifiService::sender_consent(std::string peer_id, std::string session_id, ElectedLane lane) {
  if (!running()) co_return false;
  peer_wifi::ConsentRequest r;
  r.peer_id = std::move(peer_id);
  r.picked_on_page = context_->picked_on_page(session_id);
  r.session_id = std::move(session_id);
  r.lane = lane;
  r.local_caps = context_->local_caps();
  co_return co_await peer_wifi::await_consent(formation_, std::move(r));
}

asio::awaitable<Result<std::shared_ptr<peer_wifi::GroupHold>>> PeerWifiService::serve_elected_group(
    std::string peer_id, std::string session_id, ControlTransportHandle wire, control::PeerWifiCapsAdv peer_caps,
    std::optional<std::string> own_token) {
  auto self = shared_from_this();
  if (!running()) co_return fail(not_running());
  // This device's record as it went out with the session's candidates.
  control::PeerWifiCapsAdv local = context_->local_caps();
  local.awdl_token = std::move(own_token);
  peer_wifi::FormationContext ctx{std::move(local), std::move(peer_caps), context_->local_device_id(), peer_id,
                                  session_id};
  auto begun = formation_.begin(ctx);
  if (auto* e = std::get_if<PeerWifiError>(&begun)) co_return fail(peer_wifi::to_pn_error(*e));
  const ElectedLane lane = std::get<ElectedLane>(begun);
  log::debug(peer_wifi::kLog, {{"peer", peer_id.substr(0, 8)}, {"role", std::string(peer_wifi::elected_lane_text(lane))}},
             "serving a direct wi-fi group in the elected role");

  // An attempt that took its generation and fails tells the peer to stop waiting.
  auto given_up = [&](PeerWifiError e) -> asio::awaitable<Result<std::shared_ptr<peer_wifi::GroupHold>>> {
    if (lane != ElectedLane::Awdl) co_await peer_wifi::send_keep_waiting(wire, session_id, "failed", 0);
    co_return fail(peer_wifi::to_pn_error(e));
  };

  auto started = formation_.start_attempt(ctx, lane);
  if (auto* e = std::get_if<PeerWifiError>(&started)) co_return co_await given_up(std::move(*e));
  const peer_wifi::LinkKey key = std::get<peer_wifi::LinkKey>(started);

  peer_wifi::ConsentRequest consent;
  consent.peer_id = peer_id;
  consent.session_id = session_id;
  consent.lane = lane;
  consent.local_caps = ctx.local_caps;
  consent.picked_on_page = context_->picked_on_page(session_id);
  consent.receiving = true;
  consent.wire = wire;
  const bool granted = co_await peer_wifi::await_consent(formation_, std::move(consent));
  if (auto refused = formation_.record_outcome(key, granted)) co_return co_await given_up(std::move(*refused));

  std::variant<PeerAddr, PeerWifiError> ran = PeerWifiError{peer_wifi::AwdlNoBridge{}};
  if (lane == ElectedLane::Awdl) {
    if (!peer_wifi::awdl::has_bridge(formation_.awdl())) {
      formation_.abandon(key);
      co_return co_await given_up(peer_wifi::AwdlNoBridge{});
    }
    ran = co_await serve_over_awdl(formation_, ctx.local_caps, ctx.peer_caps);
  } else {
    ran = co_await run_role(steps_of(*this, key, session_id, wire, ctx.local_caps));
  }
  std::variant<peer_wifi::ConfirmedLink, PeerWifiError> outcome = PeerWifiError{peer_wifi::AwdlNoBridge{}};
  if (auto* e = std::get_if<PeerWifiError>(&ran))
    outcome = *e;
  else
    outcome = peer_wifi::ConfirmedLink{nullptr, std::nullopt, std::get<PeerAddr>(ran)};
  auto finished = formation_.finish(key, std::move(outcome));
  if (auto* e = std::get_if<PeerWifiError>(&finished)) co_return co_await given_up(std::move(*e));
  auto hold = std::get<std::shared_ptr<peer_wifi::GroupHold>>(finished);
  nearby::recv::group_hold::hold(session_id, std::make_shared<HeldGroup>(hold));
  co_return hold;
}

}  // namespace pn::peer_wifi_service
