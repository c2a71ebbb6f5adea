#pragma once
// The receive side's WebRTC answering service over the transport's paths:
// the session's requests reach its ChannelRequestHandler; a stream's frames
// go in as uploads at the file's running wire offset, so the handler's
// ingest places them as a buffered upload's.

#include <memory>

#include "services/nearby/recv/webrtc_answering.hpp"
#include "transports/webrtc/paths.hpp"

namespace pn::nearby::recv::webrtc {

std::shared_ptr<WebrtcAnsweringService> make_webrtc_answerer(std::shared_ptr<transports::webrtc::WebRtcPaths> paths);

// The channel's requests as the handler takes them (for tests too).
std::shared_ptr<transports::webrtc::ReceiveRequestHandler> channel_requests(
    std::shared_ptr<ChannelRequestHandler> handler);

}  // namespace pn::nearby::recv::webrtc
