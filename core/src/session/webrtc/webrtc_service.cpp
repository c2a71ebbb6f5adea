#include "session/webrtc/webrtc_service.hpp"

#include "transports/webrtc/gst_stack.hpp"

namespace pn::webrtc_service {

namespace asio = boost::asio;
namespace w = transports::webrtc;

namespace {
constexpr std::string_view kStopped = "the WebRTC service is stopped";
}

WebRtcService::WebRtcService(std::shared_ptr<WebRtcContext> context, std::shared_ptr<Clock> clock,
                             w::StackGetter stack, w::GatherStarter gather)
    : context_(std::move(context)),
      clock_(clock),
      stack_(stack ? std::move(stack) : w::StackGetter([clock] { return w::await_gst_stack(clock, kStackWait); })),
      gather_(gather ? std::move(gather) : w::program_gather(clock, kStackWait)) {}

void WebRtcService::start() { running_.store(true); }

void WebRtcService::async_stop() { running_.store(false); }

w::WebRtcEnv WebRtcService::env() const {
  w::WebRtcEnv e;
  e.stack = stack_;
  e.gather = gather_;
  e.clock = clock_;
  e.turn = [c = context_] { return c->turn_credential(); };
  return e;
}

asio::awaitable<Result<std::shared_ptr<DataEndpoint>>> WebRtcService::open_rung(ControlTransportHandle control,
                                                                               std::array<std::uint8_t, 16> session_id,
                                                                               std::chrono::milliseconds per_request) {
  if (!running_.load()) co_return fail(ErrorKind::Transport, std::string(kStopped));
  auto self = shared_from_this();
  const auto e = env();
  co_return co_await w::open_webrtc_rung(std::move(control), session_id, per_request, e);
}

asio::awaitable<Result<std::shared_ptr<DataEndpoint>>> WebRtcService::renegotiate_rung(
    ControlTransportHandle control, std::array<std::uint8_t, 16> session_id, std::chrono::milliseconds per_request) {
  if (!running_.load()) co_return fail(ErrorKind::Transport, std::string(kStopped));
  auto self = shared_from_this();
  const auto e = env();
  co_return co_await w::renegotiate_webrtc_rung(std::move(control), session_id, per_request, e);
}

asio::awaitable<Result<std::unique_ptr<w::WebRtcPeer>>> WebRtcService::answer(
    std::array<std::uint8_t, 16> session_id, ControlTransportHandle transport,
    std::shared_ptr<w::ReceiveRequestHandler> handler) {
  if (!running_.load()) co_return fail(ErrorKind::Transport, std::string(kStopped));
  auto self = shared_from_this();
  const auto e = env();
  co_return co_await w::accept_webrtc_peer(session_id, std::move(transport), std::move(handler), e);
}

asio::awaitable<std::optional<std::pair<std::string, std::string>>> WebRtcService::probe() {
  if (!running_.load()) co_return std::nullopt;
  auto self = shared_from_this();
  const auto e = env();
  co_return co_await w::probe_reflexive(reflexive_, e, [c = context_] { return c->lan_ipv4(); });
}

}  // namespace pn::webrtc_service
