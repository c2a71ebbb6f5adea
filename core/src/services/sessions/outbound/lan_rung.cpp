/*
 * Opens a LAN control anchor for the ladder and offers a separate short dial over several rungs.
 * open_lan_rung checks the address, races the dial against a time limit, then sends the advert
 * before handing the transport out. lan_rung_order picks an order from the age of the recorded
 * address, and dial_lan_anchor takes such an order and returns the first anchor that opens.
 */
#include "services/sessions/outbound/lan_rung.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "domain/nearby_error.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "transports/lan/control_net.hpp"

namespace pn::outbound {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

bool loopback(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.is_v6() && a.to_v6() == boost::asio::ip::address_v6::loopback();
}

boost::asio::awaitable<Result<ControlTransportHandle>> dial_of(LanRungHost* host, boost::asio::ip::tcp::endpoint addr) {
  co_return co_await host->dial_control(addr);
}

boost::asio::awaitable<Status> send_first(ControlTransportHandle t, ControlMessage m) { co_return co_await t->send(m); }

}  // namespace

boost::asio::awaitable<RungOutcome> open_lan_rung(LanRungHost& host, std::string peer, Clock& clock) {
  const auto addr = host.peer_control_addr(peer);
  if (!addr) {
    log::debug(log_targets::svc_nearby, {{"device", peer}},
               "LAN anchor rung skipped: no cached control address for this peer");
    co_return Skipped{};
  }
  const std::string addr_text = transports::lan::addr_text(*addr);
  // A loopback address skips the reachability test, because it needs no local network.
  if (!loopback(addr->address()) && !host.lan_reachable()) {
    log::debug(log_targets::svc_nearby, {{"device", peer}, {"addr", addr_text}},
               "LAN anchor rung skipped: cached control address is not on a reachable local subnet");
    co_return Skipped{};
  }
  ControlMessage advert = host.seal_salt_advert_for_peer(peer);
  auto dial = dial_of(&host, *addr);
  auto limit = clock.sleep_for(kLanDialLimit);
  // The first to finish wins and the other is cancelled. A failed dial returns its error as a
  // value, so it wins too and does not wait out the 8 s.
  auto race = std::move(dial) || std::move(limit);
  std::variant<Result<ControlTransportHandle>, bool> first = co_await std::move(race);
  if (first.index() == 1) {
    // A false from the sleep is reported as cancellation, not as a timeout.
    if (!std::get<1>(first)) co_return NotOpened{PnError::cancelled()};
    co_return NotOpened{PnError::transport(
        fmt::format("lan control dial to {} timed out after {}s", addr_text, kLanDialLimit.count()))};
  }
  auto& dialed = std::get<0>(first);
  if (!dialed) co_return NotOpened{std::move(dialed.error())};
  ControlTransportHandle wire = std::move(*dialed);
  if (auto sent = co_await send_first(wire, std::move(advert)); !sent) co_return NotOpened{std::move(sent.error())};
  co_return Opened{ControlAnchor{AnchorClass::Lan, std::move(wire), std::nullopt}};
}

std::vector<Rung> lan_rung_order(const std::string& peer, const std::optional<PeerAddrEntry>& entry, std::int64_t now_ms) {
  if (entry && entry->addr) {
    const std::int64_t age = now_ms - entry->recorded_ms;
    // With an address recorded at 10000 ms, LAN goes first up to 24999 and BLE from 25000 on.
    if (age < std::chrono::milliseconds(kFreshLanAddress).count()) {
      log::debug(log_targets::svc_nearby, {{"device", peer}, {"addr", transports::lan::addr_text(*entry->addr)}},
                 "fresh LAN control address on record — LAN anchor rung before BLE");
      return {Rung::Lan, Rung::Ble, Rung::Server};
    }
  }
  return {Rung::Ble, Rung::Lan, Rung::Server};
}

Result<ControlAnchor> dial_lan_anchor(const std::string& peer, const std::vector<Rung>& order, const LanDialHost& host) {
  for (Rung k : order) {
    RungOutcome o = host.open_rung(k);
    if (auto* opened = std::get_if<Opened>(&o)) return std::move(opened->anchor);
    if (std::holds_alternative<Skipped>(o)) continue;
    PnError e = std::move(std::get<NotOpened>(o).error);
    // A LAN failure is passed over while a BLE handle is known, and a BLE failure while a pairing
    // address is known. Otherwise, as with a Server failure, the error ends the dial.
    if (k == Rung::Lan && host.ble_handle_known()) continue;
    if (k == Rung::Ble && host.pairing_addr_known()) continue;
    return fail(std::move(e));
  }
  return fail(PnError::from_nearby(NearbyError::of(NearbyError::Kind::PeerNotReachable, peer, "")));
}

}  // namespace pn::outbound
