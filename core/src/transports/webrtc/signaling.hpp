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
#include <optional>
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

// The transport address a candidate line names, as "{component} {transport}
// {address} {port}" (the transport lower-cased, the address in its usual
// form); nothing for a line of fewer than six fields. libnice finds the
// candidate a check's answer belongs to by this address alone, so a second
// candidate on one address (a browser's host and server-reflexive
// candidates when its STUN server sees it untranslated) leaves a pair in a
// state its nomination asserts cannot be, and the process aborts: the
// remote-signal task drops a candidate on an address it already gave.
std::optional<std::string> candidate_address_key(std::string_view candidate_line);
// Whether the address is an mDNS name: the stack resolves it later and adds
// what it finds, which may be an address it holds already (the same abort);
// a peer that hides its host address reaches us by its own checks.
bool names_mdns_host(std::string_view candidate_line);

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
