#pragma once
// What a blocked send needs of the path guidance and of the device: the
// session's negotiation (heal count, the user's or peer's answer, a decline,
// a switch request, the guided steps) and whether the radios and the
// internet are up. RegistryGuidance (registry_guidance.hpp) keeps them in
// the core session's guidance registry, where the page's path commands reach
// them; LocalNegotiations keeps the same records in memory, for a session
// built without the registry.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/notify.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::sessions {

// (answer lane present, declined, switch flag) of a negotiation.
struct NegotiationSnapshot {
  bool answer_present = false;
  bool declined = false;
  bool switch_flag = false;
  friend bool operator==(const NegotiationSnapshot&, const NegotiationSnapshot&) = default;
};

// What the blocked wait takes out of a changed negotiation, in this order.
struct NegotiationDecision {
  std::optional<std::uint8_t> declined_by;  // 0 this device, 1 the peer
  bool switch_requested = false;            // taken and cleared
  std::optional<std::uint8_t> answer_lane;  // taken (the answer becomes none)
};

inline constexpr std::uint32_t kHealsBeforeExhausted = 5;

class SendGuidance {
 public:
  virtual ~SendGuidance() = default;
  virtual std::uint32_t heal_count(const std::string& session_id) = 0;
  // Adds one heal, creating the negotiation when there is none, and counts
  // "guidance.heal_attempts".
  virtual void add_heal(const std::string& session_id) = 0;
  // Nothing when the registry holds no negotiation for the session.
  virtual std::optional<NegotiationSnapshot> snapshot(const std::string& session_id) = 0;
  // The negotiation's change signal.
  virtual std::shared_ptr<async_runtime::Notify> track(const std::string& session_id) = 0;
  virtual NegotiationDecision take_decision(const std::string& session_id) = 0;
  // Raises a guided step ("blocked", "heal exhausted", "control rehome");
  // whether it was raised.
  virtual bool raise_step(const std::string& session_id, std::string_view step, bool peer_side) = 0;
  virtual void record_offer_set(const std::string& session_id, std::vector<std::uint8_t> lanes,
                                bool empty_control_lanes) = 0;
  // Sends a path switch for `lane` (reason code 1) over the session's control
  // wire; whether it was delivered.
  virtual boost::asio::awaitable<bool> send_path_switch(const std::string& session_id, std::uint8_t lane,
                                                        ControlTransportHandle wire) = 0;
  // The control-lane list; nothing without a negotiation.
  virtual std::optional<std::vector<std::uint8_t>> control_lanes(const std::string& session_id) = 0;
  virtual bool internet_consent(const std::string& session_id) = 0;
  // The decision mark for the history (2 for a fresh or absent negotiation)
  // and the end of the negotiation once the transfer is over.
  virtual std::uint8_t decision_mark(const std::string& session_id) = 0;
  virtual void end_negotiation(const std::string& session_id, bool succeeded) = 0;
};

// Whether a peer Wi-Fi lane is unavailable and what the network costs (2 or
// more: the internet is not up).
class PathEnvironment {
 public:
  virtual ~PathEnvironment() = default;
  virtual bool peer_wifi_lane_unavailable() = 0;
  virtual std::uint8_t network_cost() = 0;
};

class LocalNegotiations final : public SendGuidance {
 public:
  std::uint32_t heal_count(const std::string& session_id) override;
  void add_heal(const std::string& session_id) override;
  std::optional<NegotiationSnapshot> snapshot(const std::string& session_id) override;
  std::shared_ptr<async_runtime::Notify> track(const std::string& session_id) override;
  NegotiationDecision take_decision(const std::string& session_id) override;
  bool raise_step(const std::string& session_id, std::string_view step, bool peer_side) override;
  void record_offer_set(const std::string& session_id, std::vector<std::uint8_t> lanes,
                        bool empty_control_lanes) override;
  boost::asio::awaitable<bool> send_path_switch(const std::string& session_id, std::uint8_t lane,
                                                ControlTransportHandle wire) override;
  std::optional<std::vector<std::uint8_t>> control_lanes(const std::string& session_id) override;
  bool internet_consent(const std::string& session_id) override;
  std::uint8_t decision_mark(const std::string& session_id) override;
  void end_negotiation(const std::string& session_id, bool succeeded) override;

  // What the user's or the peer's answer writes.
  void answer(const std::string& session_id, std::uint8_t lane);
  void decline(const std::string& session_id, std::uint8_t side);
  void request_switch(const std::string& session_id);
  // Guided steps raised so far, in order ("blocked", "heal exhausted", ...).
  std::vector<std::string> steps(const std::string& session_id);

 private:
  struct Negotiation {
    std::uint32_t heals = 0;
    std::optional<std::uint8_t> answer;
    std::uint8_t declined = 2;
    bool switch_flag = false;
    std::vector<std::uint8_t> offered;
    std::vector<std::uint8_t> control{0};
    std::vector<std::string> steps;
    std::shared_ptr<async_runtime::Notify> changed = std::make_shared<async_runtime::Notify>();
  };
  Negotiation& at(std::map<std::string, Negotiation>& m, const std::string& id);
  Mutex<std::map<std::string, Negotiation>> negotiations_{"local negotiations lock"};
};

}  // namespace pn::sessions
