/*
 * Turns a session's offers, answers and candidates into control messages and back, and inspects
 * candidate lines for the code that applies them. Outgoing messages are stamped with the session's
 * hex text, and incoming ones are matched against that same text. The line checks share one
 * whitespace splitter and read fields by position. Unread messages sit in a separate locked list
 * that next_signal neither fills nor drains.
 */
#include "transports/webrtc/signaling.hpp"

#include <cctype>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "domain/crypto/encoding.hpp"
#include "platform/net_bind/net_bind.hpp"

namespace pn::transports::webrtc {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

// The returned views point into the caller's text, so that text must outlive them. Runs of blanks
// make no empty fields, and a blank line gives an empty list.
std::vector<std::string_view> candidate_fields(std::string_view line) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t\r\n");
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return fields;
}

}  // namespace

// "a=candidate:7 1 UDP 99 peer.local 5000" gives "1 udp peer.local 5000". Foundation and priority
// are left out, so lines differing only there share a key.
std::optional<std::string> candidate_address_key(std::string_view line) {
  const auto fields = candidate_fields(line);
  if (fields.size() < 6) return std::nullopt;
  std::string transport(fields[2]);
  for (auto& c : transport) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string address(fields[4]);
  // One address written two ways is one address.
  boost::system::error_code ec;
  // A host name does not parse and goes into the key as written.
  if (const auto a = ip::make_address(address, ec); !ec) address = a.to_string();
  return fmt::format("{} {} {} {}", fields[1], transport, address, fields[5]);
}

bool names_mdns_host(std::string_view line) {
  const auto fields = candidate_fields(line);
  if (fields.size() < 5) return false;
  std::string address(fields[4]);
  for (auto& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The second form is a fully qualified name with its closing root dot.
  return address.ends_with(".local") || address.ends_with(".local.");
}

bool relay_discards(std::string_view line) {
  const auto fields = candidate_fields(line);
  if (fields.size() < 5) return false;
  boost::system::error_code ec;
  const auto a = ip::make_address(std::string(fields[4]), ec);
  if (ec) return false;
  return net_bind::classify_ip(a) != 5;
}


WebRtcSignalChannel::WebRtcSignalChannel(const std::array<std::uint8_t, 16>& session_id,
                                         ControlTransportHandle transport)
    : session_text_(encoding::to_hex(session_id)), transport_(std::move(transport)) {}

// The text is taken by value so the coroutine frame owns it even if the caller's string is gone
// before it runs.
asio::awaitable<Status> WebRtcSignalChannel::send_offer(std::string sdp) {
  co_return co_await send_boxed(transport_, control::WebrtcOffer{session_text_, std::move(sdp)});
}

asio::awaitable<Status> WebRtcSignalChannel::send_answer(std::string sdp) {
  co_return co_await send_boxed(transport_, control::WebrtcAnswer{session_text_, std::move(sdp)});
}

asio::awaitable<Status> WebRtcSignalChannel::send_candidate(Candidate c) {
  control::IceCandidate ic{std::move(c.candidate), std::move(c.sdp_mid), c.sdp_mline_index,
                           std::move(c.username_fragment)};
  co_return co_await send_boxed(transport_, control::WebrtcIce{session_text_, std::move(ic)});
}

// The session id is compared as exact text, so an id in uppercase hex would not match. The message
// is const, so the signal gets its own copies.
std::optional<RemoteSignal> WebRtcSignalChannel::as_signal(const ControlMessage& m) const {
  if (const auto* o = m.get_if<control::WebrtcOffer>(); o && o->session_id == session_text_)
    return RemoteSignal{RemoteSignal::Kind::Offer, o->sdp, {}};
  if (const auto* a = m.get_if<control::WebrtcAnswer>(); a && a->session_id == session_text_)
    return RemoteSignal{RemoteSignal::Kind::Answer, a->sdp, {}};
  if (const auto* i = m.get_if<control::WebrtcIce>(); i && i->session_id == session_text_)
    return RemoteSignal{RemoteSignal::Kind::Candidate,
                        {},
                        Candidate{i->candidate.candidate, i->candidate.sdp_mid, i->candidate.sdp_mline_index,
                                  i->candidate.username_fragment}};
  return std::nullopt;
}

// A message that is not this session's signal is consumed and dropped here, without going to the
// unread list.
asio::awaitable<Result<RemoteSignal>> WebRtcSignalChannel::next_signal() {
  for (;;) {
    auto m = co_await recv_boxed(transport_);
    if (!m) co_return fail(m.error());
    if (auto s = as_signal(*m)) co_return std::move(*s);
  }
}

void WebRtcSignalChannel::keep_unread(ControlMessage message) { unread_.lock()->push_back(std::move(message)); }

// The swap happens under the lock, so each kept message is handed out once and a second call
// returns an empty list.
std::vector<ControlMessage> WebRtcSignalChannel::take_unread() { return std::exchange(*unread_.lock(), {}); }

}  // namespace pn::transports::webrtc
