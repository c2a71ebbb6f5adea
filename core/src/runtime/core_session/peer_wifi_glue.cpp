#include "runtime/core_session/peer_wifi_glue.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "platform/peer_wifi/capabilities.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/peer_wifi/group_dial.hpp"

namespace pn::core_session {

namespace {

class PeerWifiGlue final : public peer_wifi_service::PeerWifiServiceContext {
 public:
  explicit PeerWifiGlue(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  std::string local_device_id() override {
    auto s = s_.lock();
    if (!s) return {};
    auto own = s->keystore().nearby_identity();
    if (!own) return {};
    return encoding::to_hex(crypto::sha256(own->device_pub));
  }

  control::PeerWifiCapsAdv local_caps() override { return platform::peer_wifi::advertised_capabilities(); }

  bool picked_on_page(const std::string& session_id) override {
    auto s = s_.lock();
    return s && s->guidance->registry()->answer_of(session_id) == static_cast<std::uint8_t>(Lane::PeerWifi);
  }

  boost::asio::awaitable<Result<ControlTransportHandle>> confirm_group_link(
      paths::ProbeSession session, PeerAddr peer, std::optional<boost::asio::ip::address> local) override {
    auto s = s_.lock();
    if (!s) co_return fail(PnError::transport("the core session is closed"));
    auto clock = s->clock_handle();
    s.reset();
    co_return co_await peer_wifi_service::confirm_over_group(std::move(session), peer, local, std::move(clock));
  }

 private:
  std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<peer_wifi_service::PeerWifiServiceContext> make_peer_wifi_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<PeerWifiGlue>(std::move(session));
}

}  // namespace pn::core_session
