#include "session/webrtc/context.hpp"

#include "platform/net_bind/net_bind.hpp"
#include "session/signal/turn_creds.hpp"

namespace pn::webrtc_service {

namespace {

class ProgramContext final : public WebRtcContext {
 public:
  std::optional<transports::webrtc::CachedTurn> turn_credential() override {
    auto held = turn_creds::cached();
    if (!held) return std::nullopt;
    transports::webrtc::CachedTurn out;
    out.username = held->credential.username;
    out.password = held->credential.password;
    out.uris = held->credential.uris;
    out.mode = std::string(held->credential.mode_text());
    out.fetched_at = held->fetched_at;
    out.ttl_secs = held->credential.ttl_secs;
    return out;
  }
  std::optional<boost::asio::ip::address_v4> lan_ipv4() override { return net_bind::local_lan_ipv4(); }
};

}  // namespace

std::shared_ptr<WebRtcContext> make_webrtc_context() { return std::make_shared<ProgramContext>(); }

}  // namespace pn::webrtc_service
