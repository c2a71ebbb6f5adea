#pragma once
// The anchor ladder of one send: the peer's rungs (the LAN addresses in
// their dial order, the BLE link, the relay), its row in the transfer
// table, and the send over each anchor that opened. Without a pairing the
// peer is a device of this account.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "services/sessions/outbound/ladder.hpp"
#include "services/sessions/outbound/nearby_send.hpp"
#include "session/nearby_send/send_side.hpp"

namespace pn::nearby_send {

class NearbySendService;

class SendLadder final : public outbound::LadderHost {
 public:
  SendLadder(SendHold side, NearbySendService& service, std::optional<outbound::NearbyPairing> pairing)
      : side_(std::move(side)), service_(service), pairing_(std::move(pairing)) {}

  Clock& clock() override { return *side_->deps.clock; }
  boost::asio::awaitable<outbound::RungOutcome> open_rung(const std::string& peer, outbound::Rung rung) override;
  outbound::SkipFacts skip_facts(const std::string& peer) override;
  bool is_own_device(const std::string& peer) override;
  bool has_signal_url() override { return side_->rungs->has_signal_url(); }
  outbound::RelayHintBook& relay_hints() override;
  void drop_stranded_ble_wire(const std::string& peer) override { side_->deps.ble->drop_stranded_wire(peer); }
  std::shared_ptr<void> arm_row(const std::string& peer, std::string& row_text) override;
  bool stranded_exchange_redials(const std::string& peer, const std::string& row_text) override;
  void honour_deferred_unknown_peer(const std::string& peer) override;
  void forget_peer_addrs(const std::string& peer) override { side_->deps.pairing->evict_peer_addrs(peer); }
  void mark_ble_exchange_stranded(const std::string& peer) override { side_->deps.ble->mark_exchange_stranded(peer); }
  int network_cost() override { return side_->seams->lan_ipv4() ? 1 : 3; }
  Result<outbound::SessionId> random_session_id() override;
  std::uint64_t prompt_wait_total_ns() override;
  boost::asio::awaitable<Result<outbound::StartedSendPtr>> send_over_anchor(outbound::AnchorSend send) override;
  bool ble_cert_link_keys(const std::string& peer) override;

 private:
  boost::asio::awaitable<outbound::RungOutcome> open_lan(const std::string& peer);
  // The rungs other families open still block: they wait on the blocking pool.
  boost::asio::awaitable<outbound::RungOutcome> open_ble(const std::string& peer);
  boost::asio::awaitable<outbound::RungOutcome> open_server(const std::string& peer, bool same_account);
  boost::asio::awaitable<Result<outbound::StartedSendPtr>> send_once(outbound::AnchorSend send);
  boost::asio::awaitable<Result<outbound::StartedSendPtr>> send_to_own_device(outbound::AnchorSend send);

  const SendHold side_;
  NearbySendService& service_;
  const std::optional<outbound::NearbyPairing> pairing_;
  std::vector<boost::asio::ip::tcp::endpoint> dialled_before_;
  std::optional<peers::DialAddr> dialled_;
};

}  // namespace pn::nearby_send
