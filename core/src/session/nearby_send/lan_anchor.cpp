/*
 * Gives a send its control connection to a peer over the local network. LanRung answers the
 * questions outbound::open_lan_rung asks: which address, whether this host has a LAN address,
 * which salt advert, and how to dial. LanAnchorRedial awaits that rung for a blocked send, while
 * dial_lan_anchor runs the same rung to its end on the calling thread.
 */
#include "session/nearby_send/lan_anchor.hpp"

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/sessions/paths/lan_dialer.hpp"

namespace pn::nearby_send {

namespace {

class LanAnchorRedial final : public sessions::AnchorRedial {
 public:
  explicit LanAnchorRedial(std::weak_ptr<SendSide> side) : side_(std::move(side)) {}
  boost::asio::awaitable<bool> anchor_opens(const std::string& peer) override {
    auto side = side_.lock();
    // The weak side is locked first, then the program is held through it; if either is gone the
    // answer is false and nothing is dialled. Both stay held until the rung has finished.
    auto program = side ? side->seams->hold() : nullptr;
    if (!program) co_return false;
    LanRung lan(SendHold{side, std::move(program)});
    auto opening = outbound::open_lan_rung(lan, peer, *side->deps.clock);
    const outbound::RungOutcome opened = co_await std::move(opening);
    if (const auto* no = std::get_if<outbound::NotOpened>(&opened))
      log::debug(log_targets::svc_nearby, {{"device", peer.substr(0, 16)}, {"error", no->error.display()}},
                 "a blocked send's control anchor does not open yet");
    co_return std::holds_alternative<outbound::Opened>(opened);
  }

 private:
  const std::weak_ptr<SendSide> side_;
};

}  // namespace

std::optional<boost::asio::ip::tcp::endpoint> LanRung::peer_control_addr(const std::string& peer) {
  // An address fixed at construction wins over the address book.
  if (at_) return at_;
  return side_->addresses->control_addr(peer);
}

bool LanRung::lan_reachable() { return side_->seams->lan_ipv4().has_value(); }

ControlMessage LanRung::seal_salt_advert_for_peer(const std::string& peer) {
  return ControlMessage(side_->deps.salt_adverts->for_peer(peer));
}

boost::asio::awaitable<Result<ControlTransportHandle>> LanRung::dial_control(boost::asio::ip::tcp::endpoint addr) {
  paths::ControlNetDialer dialer(side_->deps.clock);
  co_return co_await dialer.dial(addr);
}

std::shared_ptr<sessions::AnchorRedial> lan_anchor_redial(std::weak_ptr<SendSide> side) {
  return std::make_shared<LanAnchorRedial>(std::move(side));
}

Result<outbound::ControlAnchor> dial_lan_anchor(const SendHold& side, const std::string& peer) {
  LanRung lan(side);
  outbound::LanDialHost dial;
  // The lambdas capture by reference, so they are valid while this blocking call lasts.
  dial.open_rung = [&](outbound::Rung rung) -> outbound::RungOutcome {
    if (rung != outbound::Rung::Lan) return outbound::Skipped{};
    return side->deps.runtime->block_on(outbound::open_lan_rung(lan, peer, *side->deps.clock));
  };
  dial.ble_handle_known = [&] { return side->addresses->ble_handle(peer).has_value(); };
  dial.pairing_addr_known = [&] { return side->addresses->pairing_addr(peer).has_value(); };
  return outbound::dial_lan_anchor(peer, {outbound::Rung::Lan}, dial);
}

}  // namespace pn::nearby_send
