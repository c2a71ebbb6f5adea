#pragma once
// The WebRTC stack over GStreamer's webrtcbin with libnice: the only code
// that includes GStreamer. Built once per process; its first start may take
// long on a loaded machine, so `warm_gst_stack` starts it on a thread of
// its own early.

#include <chrono>
#include <memory>

#include "domain/pn_error.hpp"
#include "transports/webrtc/stack.hpp"

namespace pn::transports::webrtc {

// Starts the stack's initialisation in the background; returns at once.
void warm_gst_stack();
// The stack once initialised, waiting at most `wait` for it; Transport
// "webrtc: ..." when it did not start or is not there yet.
Result<std::shared_ptr<RtcStack>> gst_stack(std::chrono::milliseconds wait);

}  // namespace pn::transports::webrtc
