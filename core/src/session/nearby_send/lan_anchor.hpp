#pragma once
// The LAN anchor of a send: the LAN rung's host (with `at`, it dials that
// address; else the peer's control address), the redial a blocked send's
// heal asks once its control wire is gone, and the blocking dial of a
// parked send's retry and of a sibling's anchor.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "services/sessions/outbound/lan_rung.hpp"
#include "services/sessions/sender/session.hpp"
#include "session/nearby_send/send_side.hpp"

namespace pn::nearby_send {

class LanRung final : public outbound::LanRungHost {
 public:
  explicit LanRung(SendHold side, std::optional<boost::asio::ip::tcp::endpoint> at = std::nullopt)
      : side_(std::move(side)), at_(std::move(at)) {}
  std::optional<boost::asio::ip::tcp::endpoint> peer_control_addr(const std::string& peer) override;
  bool lan_reachable() override;
  ControlMessage seal_salt_advert_for_peer(const std::string& peer) override;
  boost::asio::awaitable<Result<ControlTransportHandle>> dial_control(boost::asio::ip::tcp::endpoint addr) override;

 private:
  const SendHold side_;
  const std::optional<boost::asio::ip::tcp::endpoint> at_;
};

// Holds the side weakly: a blocked send outlives nothing it heals through.
std::shared_ptr<sessions::AnchorRedial> lan_anchor_redial(std::weak_ptr<SendSide> side);

// Blocking: the peer's LAN anchor over the LAN rung alone.
Result<outbound::ControlAnchor> dial_lan_anchor(const SendHold& side, const std::string& peer);

}  // namespace pn::nearby_send
