#pragma once
// The WebRTC stack as this transport drives it: peer connections from ICE
// servers, a transport policy and the local addresses to gather on; offers,
// answers, descriptions, candidates and one data channel. Every callback
// comes on the stack's own thread: handlers only hand work on, never block
// (the data channel's message handler excepted: it waits while the inbound
// queue is full, which holds the channel back and nothing else of ours).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "domain/pn_error.hpp"
#include "transports/webrtc/channel.hpp"
#include "transports/webrtc/ice_config.hpp"

namespace pn::transports::webrtc {

// The standard candidate fields.
struct Candidate {
  std::string candidate;  // the attribute text, "candidate:..."
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

class RtcDataChannel : public DataChannel {
 public:
  virtual bool is_open() const = 0;
  // Installed once; `on_open` runs at once when the channel is open already.
  virtual void set_handlers(std::function<void(DcMessage)> on_message, std::function<void()> on_open,
                            std::function<void()> on_close) = 0;
};

enum class SdpType : std::uint8_t { Offer, Answer };

struct PeerHandlers {
  std::function<void(std::string_view)> pc_state;
  std::function<void(std::string_view)> gathering_state;
  std::function<void(std::string_view)> ice_state;
  // Nothing: gathering ended.
  std::function<void(std::optional<Candidate>)> local_candidate;
  // A channel the peer opened (answerer).
  std::function<void(std::shared_ptr<RtcDataChannel>)> data_channel;
};

using SdpDone = std::function<void(Result<std::string>)>;
using StepDone = std::function<void(Status)>;

class RtcPeerConnection {
 public:
  virtual ~RtcPeerConnection() = default;
  // Ordered, reliable, negotiated in band.
  virtual Result<std::shared_ptr<RtcDataChannel>> create_data_channel(std::string_view label) = 0;
  virtual void create_offer(SdpDone done) = 0;
  virtual void create_answer(SdpDone done) = 0;
  virtual void set_local_description(SdpType type, std::string sdp, StepDone done) = 0;
  virtual void set_remote_description(SdpType type, std::string sdp, StepDone done) = 0;
  virtual Status add_ice_candidate(const Candidate& candidate) = 0;
  // Starts closing; `done` runs once it finished (perhaps never: the
  // caller bounds its wait).
  virtual void close(std::function<void()> done) = 0;
};

struct PeerConfig {
  IceServers servers;
  IcePolicy policy = IcePolicy::All;
  // The only addresses gathered on; empty gathers nothing.
  std::vector<boost::asio::ip::address> local_addresses;
};

class RtcStack {
 public:
  virtual ~RtcStack() = default;
  // Handlers are installed before the connection starts, so no event is missed.
  virtual Result<std::shared_ptr<RtcPeerConnection>> create_peer_connection(const PeerConfig& config,
                                                                            PeerHandlers handlers) = 0;
  // Whether the text parses as a session description.
  virtual bool sdp_parses(std::string_view sdp) const = 0;
};

}  // namespace pn::transports::webrtc
