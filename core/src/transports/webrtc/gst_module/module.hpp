#pragma once
// The WebRTC stack's module: GStreamer's webrtcbin and libnice live in a
// shared object of their own (libpn_webrtc_gst.so), loaded when the first
// session or relay-only probe needs them. Linked into the programs, they
// and the forty-odd libraries they bring (TLS, UPnP, HTTP, Kerberos, ...)
// cost every process about 10 MiB of memory before anything ran, LAN sends
// included. The module's code is the core's own (it resolves the core's
// symbols from the program that loads it, which exports them); what crosses
// the boundary is this one table, read once.

#include <memory>
#include <optional>
#include <string>

#include "domain/pn_error.hpp"
#include "transports/webrtc/gather.hpp"
#include "transports/webrtc/stack.hpp"

namespace pn::transports::webrtc::gst_module {

inline constexpr int kVersion = 1;
inline constexpr const char* kEntry = "pn_webrtc_gst_module";

struct Table {
  int version = kVersion;
  // GStreamer's start and the plugins the stack needs; the error in words.
  std::optional<std::string> (*start)();
  // The stack, once started.
  std::shared_ptr<RtcStack> (*make_stack)();
  // Gathering alone over libnice (no start needed).
  Result<std::unique_ptr<RtcGathering>> (*gather)(const PeerConfig& config, OnGathered on_gathered);
};

}  // namespace pn::transports::webrtc::gst_module

extern "C" const pn::transports::webrtc::gst_module::Table* pn_webrtc_gst_module();
