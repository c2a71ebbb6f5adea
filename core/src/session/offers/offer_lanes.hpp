#pragma once
// The local lanes of offer lines (offers, answers, read receipts): a LAN
// control anchor when an address is on record, and an anchor relayed
// through the signalling server. Each push runs the certificate key
// exchange for the recipient's account and checks the device the peer
// proved before the line goes out. Best effort: a skip or a failure is one
// debug line, nothing reaches the caller.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/sessions/outbound/cert_kex.hpp"
#include "session/offers/offer_delivery.hpp"

namespace pn::offers {

inline constexpr std::size_t kLanPushCap = 8;
inline constexpr std::chrono::seconds kPushLimit{15};

// What the lanes ask of the program. The dials block: plain threads only.
class LaneSide {
 public:
  virtual ~LaneSide() = default;
  virtual bool lan_address_known(const std::string& device_id) = 0;
  virtual Result<ControlTransportHandle> dial_lan(const std::string& device_id) = 0;
  // An anchor, nothing (the rung did not apply), or the rung's error.
  virtual Result<std::optional<ControlTransportHandle>> relay_anchor(const std::string& device_id) = 0;
  virtual Result<outbound::KexIdentity> identity() = 0;
};

class OfferLanes final : public OfferDelivery, public std::enable_shared_from_this<OfferLanes> {
 public:
  OfferLanes(std::shared_ptr<LaneSide> side, std::shared_ptr<SafeRuntime> runtime, std::shared_ptr<Clock> clock);

  // OfferDelivery.
  bool lan_push(const std::string& device_id, const AccountRelation& relation, const ControlMessage& message) override;
  std::shared_ptr<RelayAnchor> relay_anchor(const std::string& device_id) override;
  Status anchor_push(const std::string& device_id, const AccountRelation& relation, const ControlMessage& message,
                     std::shared_ptr<RelayAnchor> anchor) override;

  // On a thread of its own: each device's LAN lane, then its relay lane.
  void push_to_devices(std::vector<std::string> devices, AccountRelation relation, ControlMessage line);
  // An answer to the device that sent the offer, the same two lanes.
  void push_answer(std::string device_id, AccountRelation relation, ControlMessage line);
  // Blocking: the LAN lane, then the relay lane, until one delivered the
  // line; the last lane's error when none did.
  Status deliver(const std::string& device_id, const AccountRelation& relation, const ControlMessage& line);

  // Blocking. The exchange over `transport`, the proved device checked
  // against `expected`, then the line; all within 15 s.
  Status push_over(ControlTransportHandle transport, const std::string& expected, const AccountRelation& relation,
                   const ControlMessage& line);

  std::size_t lan_in_flight() const { return in_flight_.load(); }

 private:
  void relay_lane(const std::string& device_id, const AccountRelation& relation, const ControlMessage& line,
                  std::string_view failed_text);

  const std::shared_ptr<LaneSide> side_;
  const std::shared_ptr<SafeRuntime> runtime_;
  const std::shared_ptr<Clock> clock_;
  std::atomic<std::size_t> in_flight_{0};
};

}  // namespace pn::offers
