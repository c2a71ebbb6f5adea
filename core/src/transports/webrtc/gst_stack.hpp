#pragma once
// The WebRTC stack over GStreamer's webrtcbin with libnice, in a module of
// its own (gst_module/): loaded and started once per process, when the
// first session needs it. The load (the module and the libraries it brings),
// the plugin registry and the elements may take seconds on a loaded machine
// and cost memory a process that never opens a session need not pay, so it
// runs on a thread of its own and a coroutine waits for it without holding
// its thread.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "transports/webrtc/gather.hpp"
#include "transports/webrtc/stack.hpp"

namespace pn::transports::webrtc {

inline constexpr const char* kGstModuleFile = "libpn_webrtc_gst.so";

// Starts the stack's initialisation in the background; returns at once.
void warm_gst_stack();
// Whether the stack's start has begun in this process.
bool gst_stack_started();
// The stack once initialised, blocking this thread at most `wait`; Transport
// "webrtc: ..." when it did not start or is not there yet. For tools and
// tests; the program's coroutines use `await_gst_stack`.
Result<std::shared_ptr<RtcStack>> gst_stack(std::chrono::milliseconds wait);
// The same, suspending the calling coroutine instead of its thread.
boost::asio::awaitable<Result<std::shared_ptr<RtcStack>>> await_gst_stack(std::shared_ptr<Clock> clock,
                                                                           std::chrono::milliseconds wait);
// Gathering over libnice, once the module is started.
boost::asio::awaitable<Result<std::unique_ptr<RtcGathering>>> module_gather(std::shared_ptr<Clock> clock,
                                                                             std::chrono::milliseconds wait,
                                                                             PeerConfig config, OnGathered on);

}  // namespace pn::transports::webrtc
