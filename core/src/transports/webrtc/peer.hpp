#pragma once
// A WebRTC session's peer connection and what runs beside it: the ICE gate
// that holds this device's candidates back until its description went out,
// the remote-signal task that applies the peer's offer, answer and
// candidates, the one-shot slots that tell the establishment when the
// remote description is applied and when the data channel opened, the
// establishment itself for both roles, the answering side's peer handle and
// the time-limited close.
//
// Locks: "ice gate lock", "progress slot lock", "open_tx lock" (the two
// slots are one-shots with their own locks), none held across a wait.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>

#include "domain/named_mutex.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "ports/transports/data_endpoint.hpp"
#include "transports/webrtc/channel.hpp"
#include "transports/webrtc/endpoint/receiver.hpp"
#include "transports/webrtc/ice_config.hpp"
#include "transports/webrtc/gather.hpp"
#include "transports/webrtc/one_shot.hpp"
#include "transports/webrtc/signaling.hpp"
#include "transports/webrtc/stack.hpp"

namespace pn::transports::webrtc {

enum class WebRtcRole : std::uint8_t { Offerer = 0, Answerer = 1 };
std::string_view role_name(WebRtcRole role);

inline constexpr std::chrono::milliseconds kFastLinkLimit{20'000};
inline constexpr std::chrono::milliseconds kSlowLinkLimit{90'000};
inline constexpr std::chrono::milliseconds kCloseLimit{5'000};
inline constexpr std::size_t kPendingRemoteCandidates = 64;

struct LocalInterface {
  std::string name;
  boost::asio::ip::address addr;
};
// This machine's interface addresses (getifaddrs).
std::vector<LocalInterface> enumerate_interfaces();

// The stack once it is started; waiting for its start holds no thread.
using StackGetter = std::function<boost::asio::awaitable<Result<std::shared_ptr<RtcStack>>>()>;
// A getter that answers `stack` at once.
StackGetter ready_stack(Result<std::shared_ptr<RtcStack>> stack);

// What a session takes besides its control link; tests give fakes.
struct WebRtcEnv {
  StackGetter stack;
  std::shared_ptr<Clock> clock;
  TurnCacheReader turn;
  std::function<std::vector<LocalInterface>()> interfaces = enumerate_interfaces;
  std::function<std::set<boost::asio::ip::address>()> deny_set;
  // The reflexive probe's gathering; the program's when empty.
  GatherStarter gather;
};

// The addresses a connection gathers on: those whose interface and address
// the filters keep, loopback ones last.
std::vector<boost::asio::ip::address> gather_addresses(const std::vector<LocalInterface>& interfaces,
                                                       const AddressFilter& filter);

// The configuration a peer connection of this device is built with: the
// policy (the error of a forced relay without TURN), the servers and the
// addresses the filters keep.
Result<PeerConfig> peer_config(const WebRtcEnv& env, const IceServers& servers);

// A peer connection from the ICE server list with its handlers installed;
// the error of a forced relay without TURN or of the stack.
Result<std::shared_ptr<RtcPeerConnection>> build_webrtc_api(const WebRtcEnv& env, RtcStack& stack,
                                                             const IceServers& servers, PeerHandlers handlers);

// A task of the session on its strand that can be aborted from anywhere.
class SessionTask {
 public:
  SessionTask() = default;
  SessionTask(boost::asio::strand<boost::asio::any_io_executor> strand, boost::asio::awaitable<void> body);
  SessionTask(SessionTask&&) noexcept = default;
  SessionTask& operator=(SessionTask&&) noexcept = default;
  ~SessionTask() { abort(); }
  void abort();
  bool finished() const { return state_ && state_->finished.load(); }

 private:
  struct State {
    boost::asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
  };
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  std::shared_ptr<State> state_;
};

class IceGate : public std::enable_shared_from_this<IceGate> {
 public:
  IceGate(boost::asio::strand<boost::asio::any_io_executor> strand, std::shared_ptr<WebRtcSignalChannel> signal)
      : strand_(std::move(strand)), signal_(std::move(signal)) {}
  // Any thread; nothing is the end of gathering and sends nothing.
  void offer_local(std::optional<Candidate> candidate);
  void open();
  // Candidates given to the signalling channel so far, for tests.
  std::size_t sent() const { return sent_.load(); }

 private:
  struct State {
    bool open = false;
    std::vector<Candidate> held;
    std::deque<Candidate> out;
    bool sending = false;
  };
  void start_sending();
  boost::asio::awaitable<void> send_all();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<WebRtcSignalChannel> signal_;
  Mutex<State> state_{"ice gate lock"};
  std::atomic<std::size_t> sent_{0};
};

// What the handlers, the remote-signal task and the establishment share.
struct SessionShared {
  SessionShared(boost::asio::strand<boost::asio::any_io_executor> s, std::shared_ptr<Clock> c)
      : strand(std::move(s)), clock(std::move(c)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<WebRtcSignalChannel> signal;
  std::shared_ptr<IceGate> gate;
  std::shared_ptr<OneShot<bool>> progress = std::make_shared<OneShot<bool>>();  // "progress slot lock"
  std::shared_ptr<OneShot<std::shared_ptr<RtcDataChannel>>> open_slot =
      std::make_shared<OneShot<std::shared_ptr<RtcDataChannel>>>();  // "open_tx lock"
  std::shared_ptr<InboundSender> inbound;
  // Once the channel is open the remote-signal task reads no further line.
  std::shared_ptr<async_runtime::Notify> stop_reading = std::make_shared<async_runtime::Notify>();
  std::atomic<bool> reading_stopped{false};
};

// Installs the message, open and close handlers on a channel.
void wire_data_channel(const std::shared_ptr<RtcDataChannel>& channel, const std::shared_ptr<SessionShared>& shared);

boost::asio::awaitable<void> run_signal_task(WebRtcRole role, std::shared_ptr<RtcPeerConnection> pc,
                                             std::shared_ptr<RtcStack> stack, std::shared_ptr<SessionShared> shared);

// Never fails; gives up waiting after 5 s with the two lines.
boost::asio::awaitable<void> close_with_deadline(std::shared_ptr<RtcPeerConnection> pc, std::shared_ptr<Clock> clock);
void spawn_close(boost::asio::any_io_executor executor, std::shared_ptr<RtcPeerConnection> pc,
                 std::shared_ptr<Clock> clock);

struct Established {
  std::shared_ptr<RtcPeerConnection> pc;
  std::shared_ptr<RtcDataChannel> channel;
  InboundReceiver inbound;
  SessionTask signal_task;
  std::shared_ptr<SessionShared> shared;
};

// Transport "no data path (webrtc): {}" on every failure; the control
// transport is left as it was. Each wait is 90 s over a Bluetooth LE wire,
// 20 s otherwise.
boost::asio::awaitable<Result<Established>> establish_webrtc(WebRtcRole role, std::array<std::uint8_t, 16> session_id,
                                                             ControlTransportHandle transport, const WebRtcEnv& env);

// The answering side's session: the receiver task answers the channel's
// requests until close.
class WebRtcPeer {
 public:
  WebRtcPeer(Established e, SessionTask receiver, std::shared_ptr<ReceiveCounters> counters, std::shared_ptr<Clock> clock);
  ~WebRtcPeer();
  boost::asio::awaitable<void> close();
  const std::shared_ptr<ReceiveCounters>& counters() const { return counters_; }
  bool receiver_finished() const { return receiver_task_.finished(); }
  // Control lines the remote-signal task read once it stopped.
  std::vector<ControlMessage> take_unread();

 private:
  std::shared_ptr<RtcPeerConnection> pc_;
  std::shared_ptr<RtcDataChannel> channel_;
  SessionTask receiver_task_;
  SessionTask signal_task_;
  std::shared_ptr<ReceiveCounters> counters_;
  std::shared_ptr<SessionShared> shared_;
  std::shared_ptr<Clock> clock_;
  bool closed_ = false;
};

boost::asio::awaitable<Result<std::unique_ptr<WebRtcPeer>>> accept_webrtc_peer(
    std::array<std::uint8_t, 16> session_id, ControlTransportHandle transport,
    std::shared_ptr<ReceiveRequestHandler> handler, const WebRtcEnv& env);

// The offering side: establishes and wraps the channel as the "server-p2p"
// DataEndpoint.
boost::asio::awaitable<Result<std::shared_ptr<DataEndpoint>>> open_webrtc_rung(ControlTransportHandle transport,
                                                                               std::array<std::uint8_t, 16> session_id,
                                                                               std::chrono::milliseconds per_request,
                                                                               const WebRtcEnv& env);
// The same steps for a session established again during its transfer (the
// channel it ran on dropped); a failure is Transport "webrtc renegotiate: {}"
// with the establishment's error.
boost::asio::awaitable<Result<std::shared_ptr<DataEndpoint>>> renegotiate_webrtc_rung(
    ControlTransportHandle transport, std::array<std::uint8_t, 16> session_id, std::chrono::milliseconds per_request,
    const WebRtcEnv& env);

}  // namespace pn::transports::webrtc
