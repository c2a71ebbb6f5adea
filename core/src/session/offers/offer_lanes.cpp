#include "session/offers/offer_lanes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/panic.hpp"
#include "obs/log/log.hpp"
#include "platform/thread/os_thread.hpp"
#include "services/nearby/same_account/kex_responder.hpp"

namespace pn::offers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLaneTarget = "pn::svc::presence";

std::string first8(std::string_view s) { return std::string(s.substr(0, 8)); }

class RelayedAnchor final : public RelayAnchor {
 public:
  explicit RelayedAnchor(ControlTransportHandle t) : transport(std::move(t)) {}
  ControlTransportHandle transport;
};

std::optional<session_kex::CertLane> lane_of(const AccountRelation& relation) {
  if (relation.kind == AccountRelation::Kind::OwnAccount) return session_kex::OwnAccount{};
  if (relation.kind == AccountRelation::Kind::Contact && relation.contact)
    return session_kex::AccountKey{relation.contact->pubkey};
  return std::nullopt;
}

// The line goes out only to the device the exchange proved to be the one
// aimed at: a line sent first and checked after would already be read.
asio::awaitable<Status> exchange_and_send(ControlTransportHandle transport, outbound::KexIdentity me,
                                          session_kex::CertLane lane, std::string expected, ControlMessage line,
                                          std::shared_ptr<Clock> clock) {
  std::array<std::uint8_t, 16> sid{};
  if (auto drawn = crypto::os_random().fill(sid); !drawn)
    co_return fail(ErrorKind::Internal, "offer push csprng: {}", drawn.error());
  auto kex = outbound::initiate(transport, me, sid, std::move(lane), *clock);
  auto keys = co_await std::move(kex);
  if (!keys) co_return fail(keys.error());
  if (encoding::to_hex(crypto::sha256(keys->peer_device_pub)) != expected)
    co_return fail(PnError::protocol("offer push: peer identity mismatch"));
  ControlTransportHandle sealed =
      nearby::same_account_kex::new_peer_seal(transport, keys->session_key, me.device_pub, keys->peer_device_pub);
  auto send = send_boxed(sealed, std::move(line));
  co_return co_await std::move(send);
}

asio::awaitable<Status> within_limit(asio::awaitable<Status> body, std::shared_ptr<Clock> clock) {
  using namespace asio::experimental::awaitable_operators;
  auto timer = clock->sleep_for(kPushLimit);
  auto first = co_await (std::move(body) || std::move(timer));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  if (!std::get<1>(first)) co_return fail(PnError::cancelled());
  co_return fail(ErrorKind::Transport, "offer push: the peer did not complete the exchange in {}s", kPushLimit.count());
}

void detach(std::string name, std::function<void()> body) {
  auto thread = spawn_os_thread(std::move(name), std::move(body));
  if (!thread) panic("failed to spawn thread");
  thread->detach();
}

}  // namespace

OfferLanes::OfferLanes(std::shared_ptr<LaneSide> side, std::shared_ptr<SafeRuntime> runtime,
                       std::shared_ptr<Clock> clock)
    : side_(std::move(side)), runtime_(std::move(runtime)), clock_(std::move(clock)) {}

Status OfferLanes::push_over(ControlTransportHandle transport, const std::string& expected,
                             const AccountRelation& relation, const ControlMessage& line) {
  auto lane = lane_of(relation);
  if (!lane) return fail(PnError::invalid_argument("offer push: the recipient's account is not known here"));
  auto me = side_->identity();
  if (!me) return fail(me.error());
  return runtime_->block_on(
      within_limit(exchange_and_send(std::move(transport), std::move(*me), std::move(*lane), expected, line, clock_),
                   clock_));
}

bool OfferLanes::lan_push(const std::string& device_id, const AccountRelation& relation,
                          const ControlMessage& message) {
  if (!side_->lan_address_known(device_id)) {
    log::debug(kLaneTarget, {{"device", first8(device_id)}},
               "offer LAN push skipped: no LAN control address on record for this device");
    return false;
  }
  std::size_t now = in_flight_.load();
  do {
    if (now >= kLanPushCap) {
      log::debug(kLaneTarget, {{"device", first8(device_id)}},
                 "offer LAN push skipped: {} already in flight (relay lane still carries it)", kLanPushCap);
      return false;
    }
  } while (!in_flight_.compare_exchange_weak(now, now + 1));
  detach("pn-offer-lan", [weak = weak_from_this(), device_id, relation, message] {
    auto self = weak.lock();
    if (!self) return;
    struct Lower {
      std::atomic<std::size_t>& n;
      ~Lower() { n.fetch_sub(1); }
    } lower{self->in_flight_};
    auto anchor = self->side_->dial_lan(device_id);
    if (!anchor) {
      log::debug(kLaneTarget, {{"device", first8(device_id)}, {"error", anchor.error().display()}},
                 "offer LAN rung would not dial (relay lane still carries it)");
      return;
    }
    if (auto pushed = self->push_over(*anchor, device_id, relation, message); !pushed)
      log::debug(kLaneTarget, {{"device", first8(device_id)}, {"error", pushed.error().display()}},
                 "offer LAN push failed (best-effort; the relay lane still carries it)");
  });
  return true;
}

std::shared_ptr<RelayAnchor> OfferLanes::relay_anchor(const std::string& device_id) {
  auto anchor = side_->relay_anchor(device_id);
  if (!anchor || !*anchor) {
    log::debug(kLaneTarget, {{"relay_error", anchor ? "false" : "true"}}, "offer anchor: no relay rung (skip)");
    return nullptr;
  }
  return std::make_shared<RelayedAnchor>(std::move(**anchor));
}

Status OfferLanes::anchor_push(const std::string& device_id, const AccountRelation& relation,
                               const ControlMessage& message, std::shared_ptr<RelayAnchor> anchor) {
  auto* relayed = dynamic_cast<RelayedAnchor*>(anchor.get());
  if (!relayed) return fail(PnError::internal("offer push: not an anchor of these lanes"));
  return push_over(relayed->transport, device_id, relation, message);
}

void OfferLanes::relay_lane(const std::string& device_id, const AccountRelation& relation, const ControlMessage& line,
                            std::string_view failed_text) {
  auto anchor = relay_anchor(device_id);
  if (!anchor) {
    log::debug(kLaneTarget, {{"device", first8(device_id)}}, "offer push: no control anchor on any rung (skip)");
    return;
  }
  if (auto pushed = anchor_push(device_id, relation, line, std::move(anchor)); !pushed)
    log::debug(kLaneTarget, {{"device", first8(device_id)}, {"error", pushed.error().display()}}, "{}", failed_text);
}

Status OfferLanes::deliver(const std::string& device_id, const AccountRelation& relation, const ControlMessage& line) {
  PnError last = PnError::transport("no LAN control address on record and no relay anchor for the device");
  if (side_->lan_address_known(device_id)) {
    auto anchor = side_->dial_lan(device_id);
    if (!anchor) {
      last = std::move(anchor.error());
    } else if (auto pushed = push_over(*anchor, device_id, relation, line); pushed) {
      return {};
    } else {
      last = std::move(pushed.error());
    }
  }
  auto relayed = side_->relay_anchor(device_id);
  if (!relayed) return fail(std::move(relayed.error()));
  if (!*relayed) return fail(std::move(last));
  return push_over(**relayed, device_id, relation, line);
}

void OfferLanes::push_to_devices(std::vector<std::string> devices, AccountRelation relation, ControlMessage line) {
  detach("pn-offer-relay", [weak = weak_from_this(), devices = std::move(devices), relation, line] {
    for (const auto& device : devices) {
      auto self = weak.lock();
      if (!self) return;
      (void)self->lan_push(device, relation, line);
      self->relay_lane(device, relation, line, "offer relay push failed (best-effort)");
    }
  });
}

void OfferLanes::push_answer(std::string device_id, AccountRelation relation, ControlMessage line) {
  detach("pn-offer-answer", [weak = weak_from_this(), device_id = std::move(device_id), relation, line] {
    auto self = weak.lock();
    if (!self) return;
    (void)self->lan_push(device_id, relation, line);
    self->relay_lane(device_id, relation, line, "offer respond LAN push failed (best-effort)");
  });
}

}  // namespace pn::offers
