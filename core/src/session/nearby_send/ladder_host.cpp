#include "session/nearby_send/ladder_host.hpp"

#include <algorithm>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "obs/snapshot/snapshot.hpp"
#include "platform/net/socket_addr.hpp"
#include "services/sessions/outbound/lan_rung.hpp"
#include "services/sessions/outbound/nearby_handshake.hpp"
#include "services/sessions/outbound/prompt_wait.hpp"
#include "services/sessions/outbound/same_account_send.hpp"
#include "session/nearby_send/lan_anchor.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/nearby_send/same_account_host.hpp"
#include "session/nearby_send/send_wire.hpp"

namespace pn::nearby_send {

namespace {

using outbound::AnchorClass;

}  // namespace

boost::asio::awaitable<outbound::RungOutcome> SendLadder::open_rung(const std::string& peer, outbound::Rung rung) {
  if (rung == outbound::Rung::Lan) co_return co_await open_lan(peer);
  if (rung == outbound::Rung::Ble) co_return co_await open_ble(peer);
  if (rung == outbound::Rung::Server || rung == outbound::Rung::FriendServer)
    co_return co_await open_server(peer, rung == outbound::Rung::Server);
  co_return outbound::Skipped{};
}

boost::asio::awaitable<outbound::RungOutcome> SendLadder::open_ble(const std::string& peer) {
  const bool has_record = pairing_.has_value() || side_->deps.ble->vouches(peer);
  auto opened = co_await side_->deps.runtime->spawn_blocking(
      [ble = side_->deps.ble, peer, has_record] { return ble->open_rung(peer, has_record); });
  if (!opened) co_return outbound::NotOpened{PnError::cancelled()};
  co_return std::move(*opened);
}

boost::asio::awaitable<outbound::RungOutcome> SendLadder::open_server(const std::string& peer, bool same_account) {
  auto opened = co_await side_->deps.runtime->spawn_blocking(
      [rungs = side_->rungs, peer, same_account] { return rungs->open_server_anchor(peer, same_account); });
  if (!opened) co_return outbound::NotOpened{PnError::cancelled()};
  auto& anchor = *opened;
  if (!anchor) co_return outbound::NotOpened{std::move(anchor.error())};
  if (!*anchor) co_return outbound::Skipped{};
  co_return outbound::Opened{outbound::ControlAnchor{AnchorClass::ServerSignal, std::move(**anchor), std::nullopt}};
}

outbound::SkipFacts SendLadder::skip_facts(const std::string& peer) {
  outbound::SkipFacts f;
  f.has_record = pairing_.has_value() || side_->deps.ble->vouches(peer);
  f.own_device = is_own_device(peer);
  f.ble_handle = side_->addresses->ble_handle(peer).has_value();
  LanRung lan(side_);
  if (auto a = lan.peer_control_addr(peer)) f.control_addr = platform::net::socket_addr_text(*a);
  f.signal_url = has_signal_url();
  return f;
}

bool SendLadder::is_own_device(const std::string& peer) { return side_->relations->check_own_device(peer).has_value(); }

outbound::RelayHintBook& SendLadder::relay_hints() { return service_.relay_hints(); }

std::shared_ptr<void> SendLadder::arm_row(const std::string& peer, std::string& row_text) {
  auto row = std::make_shared<sm::PeerTransferSession>(sm::arm(side_->deps.transfers, peer, sm::TransferRole::Sender,
                                                               std::nullopt, sm::PeerTransferTable::State::Negotiating));
  row_text = row->session_id();
  return row;
}

// The run's row answers a re-dial for its first stranded exchange only.
bool SendLadder::stranded_exchange_redials(const std::string& peer, const std::string& row_text) {
  const auto effects = side_->deps.transfers->apply_event(peer, sm::PeerTransferEvent::link_dropped(row_text));
  return sm::has_outcome(effects, sm::PeerTransferOutcomeCode::RedialOnce);
}

// An unknown-peer line that arrived while this flow ran was deferred; now
// that it ended, it is decided again and honoured unless another runs.
void SendLadder::honour_deferred_unknown_peer(const std::string& peer) {
  const auto due = side_->deps.transfers->apply_event(peer, sm::PeerTransferEvent::cleared(0));
  if (!sm::has_outcome(due, sm::PeerTransferOutcomeCode::ApplyNow)) return;
  log::info("pn::svc::unpair", {{"peer", obs::snapshot::first_chars(peer, 16)}},
            "the flow that deferred this peer's unknown-peer line has ended — honouring it");
  // The downgrade writes the pairing's stores.
  async_runtime::run_blocking([&] { (void)side_->pair_state->on_unknown_peer_nack(peer, false); });
}

Result<outbound::SessionId> SendLadder::random_session_id() { return SendWire(side_).random_session_id(); }

std::uint64_t SendLadder::prompt_wait_total_ns() { return outbound::prompt_wait_total_ns(); }

// A device that fails its check at a LAN address (the pin, the session
// hello, the key exchange) before its offer started is not the peer: an
// announce's address is dropped, and the send goes on to the next address.
// A refusal the peer signed is its answer: the send ends with it.
boost::asio::awaitable<Result<outbound::StartedSendPtr>> SendLadder::send_over_anchor(outbound::AnchorSend send) {
  for (;;) {
    const auto at = std::exchange(dialled_, std::nullopt);
    outbound::AnchorSend again{send.peer, {}, send.files, send.listener, send.lane, send.session_id, send.offer_started};
    const bool lan = send.anchor.cls == AnchorClass::Lan;
    auto sent = co_await send_once(std::move(send));
    if (sent || !lan || !at || (again.offer_started && again.offer_started->load())) co_return sent;
    if (outbound::is_receiver_refusal(sent.error())) co_return sent;
    log::warn(log_targets::svc_nearby,
              {{"device", again.peer.substr(0, 16)},
               {"addr", at->addr.address().to_string()},
               {"candidate", at->candidate ? "true" : "false"},
               {"error", sent.error().display()}},
              "the device at this LAN address failed its check — dialling the next address");
    if (at->candidate) async_runtime::run_blocking([&] { side_->rungs->drop_lan_candidate(again.peer, at->addr); });
    auto next = co_await open_lan(again.peer);
    auto* opened = std::get_if<outbound::Opened>(&next);
    if (!opened) co_return sent;
    again.anchor = std::move(opened->anchor);
    send = std::move(again);
  }
}

bool SendLadder::ble_cert_link_keys(const std::string& peer) {
  SameAccountSend host(side_, service_);
  return outbound::same_account::ble_cert_link_keys(host, peer).has_value();
}

// The next LAN address this send has not dialled yet; an address that does
// not answer gives way to the next one.
boost::asio::awaitable<outbound::RungOutcome> SendLadder::open_lan(const std::string& peer) {
  std::optional<outbound::RungOutcome> last;
  for (const auto& at : side_->addresses->control_dial_order(peer)) {
    // A paired device is dialled only where it proved itself (a verified
    // contact, its pin, the address book): an announce's address waits for
    // the pin check its sighting runs, so nothing of a send reaches a forger.
    if (pairing_ && at.candidate) continue;
    if (std::find(dialled_before_.begin(), dialled_before_.end(), at.addr) != dialled_before_.end()) continue;
    dialled_before_.push_back(at.addr);
    LanRung lan(side_, at.addr);
    auto o = co_await outbound::open_lan_rung(lan, peer, *side_->deps.clock);
    if (std::holds_alternative<outbound::Opened>(o)) {
      dialled_ = at;
      co_return o;
    }
    last = std::move(o);
  }
  if (last) co_return std::move(*last);
  log::debug(log_targets::svc_nearby, {{"device", peer}},
             "LAN anchor rung skipped: no cached control address for this peer");
  co_return outbound::Skipped{};
}

boost::asio::awaitable<Result<outbound::StartedSendPtr>> SendLadder::send_once(outbound::AnchorSend send) {
  if (!pairing_) co_return co_await send_to_own_device(std::move(send));
  co_return co_await service_.send_paired(std::move(send), *pairing_);
}

boost::asio::awaitable<Result<outbound::StartedSendPtr>> SendLadder::send_to_own_device(outbound::AnchorSend send) {
  SameAccountSend host(side_, service_);
  outbound::same_account::AnchorSendRequest req;
  req.peer = send.peer;
  req.anchor = send.anchor.transport;
  req.anchor_class = send.anchor.cls;
  req.files = std::move(send.files);
  req.listener = std::move(send.listener);
  req.lane = std::move(send.lane);
  req.session_id = send.session_id;
  req.offer_started = std::move(send.offer_started);
  const AnchorClass cls = req.anchor_class;
  auto handle = co_await outbound::same_account::send_over_anchor(host, std::move(req));
  if (outbound::peer_went_offline(cls, handle ? nullptr : &handle.error()))
    async_runtime::run_blocking([&] { side_->rungs->peer_offline(send.peer); });
  if (!handle) co_return fail(handle.error());
  co_return std::make_shared<HeldSend>(std::shared_ptr<sessions::SendSessionHandle>(std::move(*handle)));
}

}  // namespace pn::nearby_send
