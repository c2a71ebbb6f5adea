#include "session/webrtc/context.hpp"

#include "platform/net_bind/net_bind.hpp"
#include "session/signal/presence.hpp"

namespace pn::webrtc_service {

namespace {

class ProgramContext final : public WebRtcContext {
 public:
  explicit ProgramContext(std::shared_ptr<TurnCredentials> turn) : turn_(std::move(turn)) {}

  std::optional<transports::webrtc::CachedTurn> turn_credential() override { return turn_->turn_credential(); }
  std::optional<boost::asio::ip::address_v4> lan_ipv4() override { return net_bind::local_lan_ipv4(); }

 private:
  const std::shared_ptr<TurnCredentials> turn_;
};

}  // namespace

std::shared_ptr<WebRtcContext> make_webrtc_context(std::shared_ptr<TurnCredentials> turn) {
  return std::make_shared<ProgramContext>(std::move(turn));
}

}  // namespace pn::webrtc_service
