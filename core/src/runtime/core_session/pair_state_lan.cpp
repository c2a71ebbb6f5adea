// Pair-state notices over a LAN control connection: this device dials the
// peer's control port to deliver its outbox, and a received opening
// "pair-state" line is attributed by the proof it carries.
#include <cstdio>

#include <fmt/format.h>

#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/pair_state_engine.hpp"
#include "services/pairing/pairing_service.hpp"
#include "transports/lan/control_net.hpp"

namespace pn::pair_state {

namespace {

constexpr std::string_view kTarget = "pn::svc::pair_state";

std::optional<asio::ip::tcp::endpoint> lan_addr_of(CoreSession& s, const std::string& peer) {
  if (auto a = s.pairing->peer_addr(peer)) return asio::ip::tcp::endpoint(a->address(), kPairingLanPort);
  if (auto a = s.pairing->unverified_addr(peer)) return asio::ip::tcp::endpoint(a->address(), kPairingLanPort);
  return s.control_addr_for(peer);
}

asio::awaitable<void> flush_over_lan(std::weak_ptr<CoreSession> weak, std::string peer, asio::ip::tcp::endpoint addr) {
  std::shared_ptr<transports::lan::ControlDialer> dialer;
  {
    auto s = weak.lock();
    if (!s) co_return;
    dialer = std::make_shared<transports::lan::ControlDialer>(s->clock_handle());
  }
  auto dialled = co_await dialer->dial_control(addr);
  auto s = weak.lock();
  if (!s) co_return;
  if (!dialled) {
    log::debug(kTarget, {{"peer", peer.substr(0, 16)}, {"error", dialled.error().display()}},
               "the pair-state outbox could not reach the peer over the LAN; it stays queued");
    co_return;
  }
  ControlTransportHandle transport = *dialled;
  co_await outbox_flush_to(*s, peer, transport);
  transport->close();
}

}  // namespace

void flush_outbox_over_lan(CoreSession& s, const std::string& peer_id) {
  if (!outbox_has_live(s, peer_id)) return;
  auto addr = lan_addr_of(s, peer_id);
  if (!addr) return;
  s.spawn_tracked(flush_over_lan(s.weak_from_this(), peer_id, *addr));
}

std::optional<std::string> lan_unpair_sender(CoreSession& s, const std::string& payload) {
  auto message = decode_pair_state(payload);
  if (!message || message->kind != Kind::Unpair) return std::nullopt;
  for (const auto& peer : s.pairing->record_peer_ids()) {
    auto record = s.pairing->record_for_peer(peer);
    if (record && verify_pair_state_proof(record->pairing_key, Kind::Unpair, peer, message->nonce, message->proof))
      return peer;
  }
  return std::nullopt;
}

}  // namespace pn::pair_state
