#pragma once
// A session's signalling over the control link to its peer: offer, answer
// and candidates as "webrtc-offer", "webrtc-answer" and "webrtc-ice" lines
// carrying the session id in 32 lowercase hex characters. Lines of other
// kinds or sessions are dropped while establishing; once the data channel
// is open the reader stops, and a line it read by then that is not its own
// is kept for whoever reads the link next.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "ports/transports/control_transport.hpp"
#include "transports/webrtc/stack.hpp"

namespace pn::transports::webrtc {

// Whether a relay-only session drops a remote candidate line: its fifth
// field is an address that is not public (loopback, link-local,
// unique-local, shared or private). One leading "a=" is ignored; a line of
// fewer fields or with a name there is kept.
bool relay_discards(std::string_view candidate_line);

struct RemoteSignal {
  enum class Kind : std::uint8_t { Offer, Answer, Candidate };
  Kind kind = Kind::Candidate;
  std::string sdp;
  Candidate candidate;
};

class WebRtcSignalChannel {
 public:
  WebRtcSignalChannel(const std::array<std::uint8_t, 16>& session_id, ControlTransportHandle transport);

  boost::asio::awaitable<Status> send_offer(std::string sdp);
  boost::asio::awaitable<Status> send_answer(std::string sdp);
  boost::asio::awaitable<Status> send_candidate(Candidate candidate);
  // Nothing when `message` is not a signal of this session.
  std::optional<RemoteSignal> as_signal(const ControlMessage& message) const;
  // The next signal of this session; the transport's error ends the stream.
  boost::asio::awaitable<Result<RemoteSignal>> next_signal();

  const std::string& session_text() const { return session_text_; }
  const ControlTransportHandle& transport() const { return transport_; }

  // Lines read after the reader was told to stop that were not its own.
  void keep_unread(ControlMessage message);
  std::vector<ControlMessage> take_unread();

 private:
  std::string session_text_;
  ControlTransportHandle transport_;
  Mutex<std::vector<ControlMessage>> unread_{"webrtc signal unread lock"};
};

}  // namespace pn::transports::webrtc
