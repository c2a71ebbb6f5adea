/*
 * Decides how a session handles a WebRTC offer that arrives while its transfer runs on another
 * path, and carries that out. The choice is made once, when the handler is built: with an
 * answering service each offer is answered and the opened connection is stored, without one each
 * offer is refused over the control wire. Both kinds share one interface, so the caller gets a
 * usable handler either way. A failed answer ends in a log line and does not reach the caller.
 */
#include "services/nearby/recv/webrtc_migration.hpp"

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "services/nearby/recv/group_hold.hpp"
#include "services/nearby/recv/primed.hpp"
#include "services/nearby/recv/webrtc_handlers.hpp"
#include "services/nearby/recv/webrtc_recv.hpp"
#include "services/sessions/guidance/service/path_ask.hpp"
#include "services/sessions/receiver/receiver_state.hpp"

namespace pn::nearby::recv {

namespace {
constexpr std::string_view kMigrationTarget = "pn::svc::nearby";
}  // namespace

boost::asio::awaitable<void> MidSessionMigration::answer_offer(control::WebrtcOffer offer) {
  log::debug(kMigrationTarget, "answering mid-session webrtc offer (LAN→WebRTC migration)");
  group_hold::take(encoding::to_hex(session_id_));
  // The empty list means no buffered messages: the reader gets the offer first and then whatever
  // the wire brings.
  auto primed = prime(transport_, ControlMessage(std::move(offer)), {});
  // Built anew for each offer, so a second migration starts with empty tables rather than with the
  // blocks of the first.
  auto engine = webrtc::new_inband_handler(inband_services_, session_id_);
  auto handler = std::make_shared<webrtc::handlers::EngineChannel>(std::move(engine));
  auto answering = answering_->answer(primed, session_id_, std::move(handler));
  auto answered = co_await std::move(answering);
  if (!answered) {
    log::warn(kMigrationTarget, {{"err", answered.error().display()}},
              "mid-session webrtc answer failed — control plane survives");
    co_return;
  }
  // The lock is taken only after the await has finished, so it is not held while the coroutine is
  // suspended.
  receivers_.lock()->push_back(std::move(*answered));
}

// The handle passed in is ignored; the answer runs on transport_, which was set at construction.
boost::asio::awaitable<void> MidSessionMigration::on_offer(control::WebrtcOffer offer, ControlTransportHandle) {
  auto op = answer_offer(std::move(offer));
  co_await std::move(op);
}

std::size_t MidSessionMigration::receivers() { return receivers_.lock()->size(); }

namespace {

// Without a WebRTC transport a mid-session offer is refused at once; the
// transfer goes on where it is.
class RefusingMigration final : public sessions::control_loop::MigrationHandler {
 public:
  RefusingMigration(std::shared_ptr<guidance::Registry> negotiations, std::array<std::uint8_t, 16> session_id)
      : negotiations_(std::move(negotiations)), session_id_(session_id) {}
  boost::asio::awaitable<void> on_offer(control::WebrtcOffer, ControlTransportHandle transport) override {
    auto refused =
        guidance::path_ask::refuse_webrtc_offer(negotiations_, encoding::to_hex(session_id_), std::move(transport));
    (void)co_await std::move(refused);
  }

 private:
  std::shared_ptr<guidance::Registry> negotiations_;
  std::array<std::uint8_t, 16> session_id_;
};

}  // namespace

std::shared_ptr<sessions::control_loop::MigrationHandler> migration_for(sessions::NearbyReceiver& receiver,
                                                                        ControlTransportHandle transport,
                                                                        const std::array<std::uint8_t, 16>& session_id) {
  // A null answering service selects the refusing handler, so the result is non-null in both
  // cases.
  if (!receiver.webrtc) return std::make_shared<RefusingMigration>(receiver.negotiations, session_id);
  return std::make_shared<MidSessionMigration>(std::move(transport), receiver.inband_delegate, receiver.webrtc,
                                               session_id);
}

}  // namespace pn::nearby::recv
