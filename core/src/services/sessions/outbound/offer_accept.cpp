/*
 * Derives the key both ends of a cert-link transfer share, builds the offer and waits for the
 * receiver's answer to it. The wait races each receive against a timer under two limits, one per
 * receive and one overall; a path-hold for the same session lengthens the overall one. An
 * accepting ack ends it with success, a refusing one with a protocol error. When time runs out,
 * the send cancels and closes the wire before it fails.
 */
#include "services/sessions/outbound/offer_accept.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/nearby_error.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::outbound {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
constexpr std::string_view kCertLinkLabel = "pellun/cert-link-transfer/v1";

PnError no_accept() {
  return PnError::from_nearby(NearbyError::of(NearbyError::Kind::Other, "no LAN accept-ack from receiver"));
}

// Session ids match whatever their letter case; different lengths are unequal. The cast keeps a
// negative char out of tolower, where it would be undefined behaviour.
bool same_id(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// Best effort: the receiver learns the sender is gone, and the wire is retired.
boost::asio::awaitable<void> abandon(ControlTransportHandle sealed, std::string session_id, Clock& clock) {
  // Whether the cancel goes out, fails or is still stuck after 5 s, the close below runs, so a
  // dead wire cannot hold the caller longer.
  auto cancel = send_boxed(sealed, ControlMessage(control::Cancel{std::move(session_id), std::nullopt}));
  auto limit = clock.sleep_for(std::chrono::seconds(5));
  auto race = std::move(cancel) || std::move(limit);
  co_await std::move(race);
  sealed->close();
}

}  // namespace

crypto::SecretKey32 derive_cert_link_key(const crypto::PublicKey32& own_device_pub,
                                         const crypto::PublicKey32& peer_device_pub,
                                         std::span<const std::uint8_t, 16> session_id,
                                         std::span<const std::uint8_t, 32> shared_secret) {
  const auto a = crypto::sha256(own_device_pub);
  const auto b = crypto::sha256(peer_device_pub);
  // Both sides must hash the same byte order, so the order comes from the hashes and not from who
  // sends. If this device's hash starts with 0x10 and the peer's with 0x80, this side puts its own
  // first; on the peer a and b are swapped, own_first is false and 0x10 still leads.
  const bool own_first = !std::ranges::lexicographical_compare(b, a);  // a <= b
  crypto::Bytes info(kCertLinkLabel.begin(), kCertLinkLabel.end());
  const auto& lo = own_first ? a : b;
  const auto& hi = own_first ? b : a;
  info.insert(info.end(), lo.begin(), lo.end());
  info.insert(info.end(), hi.begin(), hi.end());
  const crypto::SecretKey32 prk = crypto::kdf::hkdf_extract(session_id, shared_secret);
  return crypto::kdf::hkdf_expand32(prk, info);
}

control::SessionHello build_transfer_offer(std::span<const std::uint8_t, 16> session_id,
                                           const crypto::PublicKey32& own_device_pub,
                                           const std::vector<control::NearbyFileDesc>& files) {
  control::SessionHello h;
  h.session_id = encoding::to_hex(session_id);
  h.device_cert = "";
  h.eph_pub = encoding::base64_encode(own_device_pub);
  h.tls_cert_fp = std::string(64, '0');
  h.eph_sig = encoding::base64_encode(std::array<std::uint8_t, 64>{});
  h.files = files;
  return h;
}

bool receiver_still_asking(const ControlMessage& m, std::string_view session_id_hex) {
  const auto* hold = m.get_if<control::PathHold>();
  return hold && same_id(hold->session_id, session_id_hex);
}

boost::asio::awaitable<Status> offer_and_await_accept(ControlTransportHandle sealed, control::SessionHello offer,
                                                      Clock& clock) {
  // Copied before the offer is moved into the message: the id is still needed to match holds and
  // to cancel.
  const std::string sid = offer.session_id;
  if (auto sent = co_await send_boxed(sealed, ControlMessage(std::move(offer))); !sent) co_return fail(sent.error());
  const std::int64_t start = clock.monotonic_ms();
  std::int64_t deadline = start + std::chrono::milliseconds(kAcceptTotalLimit).count();
  bool asking = false;
  while (true) {
    const std::int64_t now = clock.monotonic_ms();
    // The shorter limit wins: 50 s into a 60 s wait, 10 s are left; with more than 20 s to go, the
    // receive gets 20. So 20 s of silence end the wait even after a hold, and a receiver that is
    // asking has to send something within each such span.
    const std::int64_t left = std::min<std::int64_t>(deadline - now, std::chrono::milliseconds(kAcceptRecvLimit).count());
    if (left <= 0) break;
    auto recv = recv_boxed(sealed);
    auto timer = clock.sleep_for(std::chrono::milliseconds(left));
    auto race = std::move(recv) || std::move(timer);
    std::variant<Result<ControlMessage>, bool> first = co_await std::move(race);
    if (first.index() == 1) {
      if (!std::get<1>(first)) co_return fail(PnError::cancelled());
      break;
    }
    auto& got = std::get<0>(first);
    if (!got) co_return fail(std::move(got.error()));
    if (const auto* ack = got->get_if<control::SessionAck>()) {
      if (ack->accept) co_return Status{};
      co_return fail(PnError::from_nearby(NearbyError::of(NearbyError::Kind::ProtocolMessage, "receiver rejected the LAN transfer")));
    }
    if (receiver_still_asking(*got, sid)) {
      if (!asking)
        log::info(log_targets::svc_nearby, {{"session", sid.substr(0, 8)}},
                  "the receiver is asking its user — waiting for the answer");
      asking = true;
      // Counted from the start of the wait, not from now, so repeated holds set the same deadline
      // and cannot push it past 31 minutes.
      deadline = start + std::chrono::milliseconds(kAcceptConsentLimit).count();
    }
  }
  log::warn(log_targets::svc_nearby, {{"session", sid.substr(0, 8)}, {"asked", asking ? "true" : "false"}},
            "no accept from the receiver — abandoning the offer and retiring its wire");
  co_await abandon(sealed, sid, clock);
  co_return fail(no_accept());
}

}  // namespace pn::outbound
