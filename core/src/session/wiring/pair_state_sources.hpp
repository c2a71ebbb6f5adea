#pragma once
// The pair-state engine's context over the parts it asks: this device's
// identity and key store, the pairing records, the transfer table, the
// control seal service, the unified list, the BLE control wire and the
// session's tracked tasks. Each part that outlives a call is held weakly, so once it is gone
// the engine changes no records and sees no links and no place to run a send.

#include <array>
#include <cstdint>
#include <memory>

#include "session/pair_state/context.hpp"

namespace pn {
class Clock;
class ControlService;
class IdentityManager;
class PairingService;
}  // namespace pn
namespace pn::sm {
class PeerTransferTable;
}
namespace pn::unified {
class UnifiedHub;
}
namespace pn::wires::ble {
class BleControlService;
}
namespace pn::session {
class TrackedTasks;
}

namespace pn::pair_state {

struct PairStateSourcesParts {
  std::weak_ptr<IdentityManager> identity;
  std::weak_ptr<PairingService> pairing;
  std::weak_ptr<sm::PeerTransferTable> transfers;
  std::weak_ptr<ControlService> control;
  std::weak_ptr<unified::UnifiedHub> hub;
  std::weak_ptr<wires::ble::BleControlService> ble;
  std::weak_ptr<session::TrackedTasks> tasks;
  std::array<std::uint8_t, 16> boot_seal_salt{};
  std::shared_ptr<Clock> clock;
};

class PairStateSources final : public PairStateContext {
 public:
  explicit PairStateSources(PairStateSourcesParts parts) : p_(std::move(parts)) {}

  std::string own_device_id() override;
  std::uint64_t record_epoch() override;
  std::optional<bool> remove_pairing(const std::string& peer, std::uint64_t start_epoch) override;
  void report_state(const std::string& peer, PairingState state) override;
  bool transfer_busy(const std::string& peer, const sm::PeerTransferEvent& event) override;
  bool pairing_proven(const std::string& conn_id) override;
  ControlTransportHandle ble_line(const std::string& conn_id) override;
  void forget_unpaired(const std::string& peer) override;
  boost::asio::awaitable<Result<ControlTransportHandle>> dial_control(boost::asio::ip::tcp::endpoint addr) override;
  void keep_notice_key(const std::string& peer, std::int64_t until_unix_ms) override;
  void drop_notice_key(const std::string& peer) override;
  std::optional<ControlMessage> notice_salt_advert(const std::string& peer) override;
  ControlTransportHandle seal_notice_wire(const std::string& peer, ControlTransportHandle wire,
                                          const ControlMessage& answer) override;
  void spawn(boost::asio::awaitable<void> task) override;

 private:
  const PairStateSourcesParts p_;
};

}  // namespace pn::pair_state
