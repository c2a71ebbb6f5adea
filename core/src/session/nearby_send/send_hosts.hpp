#pragma once
// The nearby send service's context as the program gives it: each send's
// hosts built over the program's seams, the other families' rungs, the
// session's parts, the peers service and the pair-state engine, holding
// what the seams give them to hold while the send uses them.

#include <memory>

#include "session/nearby_send/context.hpp"
#include "session/nearby_send/send_side.hpp"

namespace pn::nearby_send {

class SendHosts final : public NearbySendContext {
 public:
  SendHosts(std::shared_ptr<SendSeams> seams, std::shared_ptr<SendRungs> rungs, SendDeps deps, peers::PeerViews peers,
            std::shared_ptr<pair_state::PairStateLines> pair_state);

  Clock& clock() override { return *side_->deps.clock; }
  SafeRuntime& runtime() override { return *side_->deps.runtime; }
  std::optional<std::string> ended_quick_share(const std::string& device_id) override;
  std::shared_ptr<outbound::NearbySendWire> wire() override;
  std::unique_ptr<outbound::LadderHost> ladder_host(NearbySendService& service,
                                                    std::optional<outbound::NearbyPairing> pairing) override;
  Result<outbound::ControlAnchor> dial_lan_anchor(const std::string& peer) override;
  void peer_offline(const std::string& peer) override { side_->rungs->peer_offline(peer); }
  std::shared_ptr<sessions::SendBookkeeping> books() override;
  std::shared_ptr<sessions::PeerStanding> standing() override;
  std::shared_ptr<outbound::HealHost> heal() override;

 private:
  std::optional<SendHold> hold();

  const std::shared_ptr<SendSide> side_;
};

}  // namespace pn::nearby_send
