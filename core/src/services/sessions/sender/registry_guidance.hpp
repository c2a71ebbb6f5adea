#pragma once
// The sender session's negotiation kept in the core session's guidance
// registry: the heal count, the blocked steps and the answers live where
// the page's path commands (choose, decline, retry) write them, so a pick
// made on the page reaches the running send's blocked wait.

#include <memory>

#include "platform/clock/clock.hpp"
#include "services/sessions/sender/guidance_port.hpp"

namespace pn::guidance {
class Registry;
}

namespace pn::sessions {

class RegistryGuidance final : public SendGuidance {
 public:
  RegistryGuidance(std::shared_ptr<Clock> clock, std::shared_ptr<guidance::Registry> registry)
      : clock_(std::move(clock)), registry_(std::move(registry)) {}

  std::uint32_t heal_count(const std::string& session_id) override;
  void add_heal(const std::string& session_id) override;
  std::optional<NegotiationSnapshot> snapshot(const std::string& session_id) override;
  std::shared_ptr<async_runtime::Notify> track(const std::string& session_id) override;
  NegotiationDecision take_decision(const std::string& session_id) override;
  // "blocked" and "heal exhausted" ask for a retry on the lane in question;
  // "control rehome" asks for consent to carry the control over the internet.
  bool raise_step(const std::string& session_id, std::string_view step, bool peer_side) override;
  void record_offer_set(const std::string& session_id, std::vector<std::uint8_t> lanes,
                        bool empty_control_lanes) override;
  boost::asio::awaitable<bool> send_path_switch(const std::string& session_id, std::uint8_t lane,
                                                ControlTransportHandle wire) override;
  std::optional<std::vector<std::uint8_t>> control_lanes(const std::string& session_id) override;
  bool internet_consent(const std::string& session_id) override;
  std::uint8_t decision_mark(const std::string& session_id) override;
  void end_negotiation(const std::string& session_id, bool succeeded) override;

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<guidance::Registry> registry_;
};

}  // namespace pn::sessions
