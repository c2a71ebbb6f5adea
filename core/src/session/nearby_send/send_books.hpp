#pragma once
// What a finished send is booked by: its "send" record in the transfer
// history, a quick share's result, and the peer's standing a failed send is
// parked by.

#include <memory>

#include "services/sessions/sender/parked.hpp"
#include "services/sessions/sender/start.hpp"
#include "session/nearby_send/send_side.hpp"

namespace pn::nearby_send {

class SendBooks final : public sessions::SendBookkeeping {
 public:
  explicit SendBooks(SendHold side) : side_(std::move(side)) {}
  void record_history(sessions::SendHistoryRecord r) override;
  void quick_share_result(const std::string& peer, bool succeeded, std::size_t files) override;
  void keep_wifi_group(const std::optional<std::string>&, std::shared_ptr<sessions::BridgeHold> group) override;

 private:
  const SendHold side_;
};

class PeersStanding final : public sessions::PeerStanding {
 public:
  explicit PeersStanding(std::shared_ptr<SendSide> side) : side_(std::move(side)) {}
  bool in_roster(const std::string& peer) override { return side_->relations->in_roster(peer); }
  bool own_account_device(const std::string& peer) override {
    return side_->relations->check_own_device(peer).has_value();
  }
  bool paired(const std::string& peer) override { return side_->keys->pairing(peer).has_value(); }

 private:
  const std::shared_ptr<SendSide> side_;
};

}  // namespace pn::nearby_send
