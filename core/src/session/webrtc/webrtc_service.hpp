#pragma once
// WebRtcService: the core session's WebRTC data path. The stack starts when
// the first session needs it, on a thread of its own (its first start may
// take seconds on a loaded machine; a session's coroutine waits for it
// without holding a runtime thread); its verbs are the send and receive
// sides' `WebRtcPaths`. It holds the reflexive probe's cache for the
// session.

#include <atomic>
#include <memory>

#include "platform/clock/clock.hpp"
#include "session/webrtc/context.hpp"
#include "transports/webrtc/paths.hpp"
#include "transports/webrtc/reflexive.hpp"

namespace pn::webrtc_service {

// A stack not started by then fails the attempt; the next one waits again.
inline constexpr std::chrono::milliseconds kStackWait{20'000};

class WebRtcService final : public transports::webrtc::WebRtcPaths,
                            public std::enable_shared_from_this<WebRtcService> {
 public:
  // `stack` is the WebRTC stack's getter, `gather` the probe's gathering;
  // the program's wait for the stack's module and gather host candidates
  // without it.
  WebRtcService(std::shared_ptr<WebRtcContext> context, std::shared_ptr<Clock> clock,
                transports::webrtc::StackGetter stack = {}, transports::webrtc::GatherStarter gather = {});

  void start();
  void async_stop();

  boost::asio::awaitable<Result<std::shared_ptr<DataEndpoint>>> open_rung(ControlTransportHandle control,
                                                                          std::array<std::uint8_t, 16> session_id,
                                                                          std::chrono::milliseconds per_request) override;
  boost::asio::awaitable<Result<std::shared_ptr<DataEndpoint>>> renegotiate_rung(
      ControlTransportHandle control, std::array<std::uint8_t, 16> session_id,
      std::chrono::milliseconds per_request) override;
  boost::asio::awaitable<Result<std::unique_ptr<transports::webrtc::WebRtcPeer>>> answer(
      std::array<std::uint8_t, 16> session_id, ControlTransportHandle transport,
      std::shared_ptr<transports::webrtc::ReceiveRequestHandler> handler) override;
  boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> probe() override;

 private:
  transports::webrtc::WebRtcEnv env() const;

  const std::shared_ptr<WebRtcContext> context_;
  const std::shared_ptr<Clock> clock_;
  const transports::webrtc::StackGetter stack_;
  const transports::webrtc::GatherStarter gather_;
  std::atomic<bool> running_{false};
  transports::webrtc::ReflexiveCache reflexive_;
};

}  // namespace pn::webrtc_service
