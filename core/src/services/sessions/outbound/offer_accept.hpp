#pragma once
// The cert-link pieces of a same-account or friend send over an opened
// anchor: the cert-link transfer key both sides derive from a BLE link's
// shared secret, the transfer offer (a session-hello on the already sealed
// wire) and the wait for the receiver's accept.
//
// The accept wait: each receive is bounded by 20 s, and the whole wait too,
// so a chatty peer cannot hold it. A receiver still asking its user says so
// with a path-hold for the session; while it does, the send keeps waiting up
// to the consent card's lifetime. A send that gives up tells the receiver
// (cancel) and retires the wire, so a late accept reaches no abandoned wire.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/wire/control/session_messages.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::outbound {

inline constexpr std::chrono::seconds kAcceptRecvLimit{20};
// Other messages never extend the wait past this.
inline constexpr std::chrono::seconds kAcceptTotalLimit{60};
// While the receiver says it is asking: the card's 30 minutes and a minute.
inline constexpr std::chrono::minutes kAcceptConsentLimit{31};

// SHA-256 of both device keys, smaller first (this device's on a tie),
// after "pellun/cert-link-transfer/v1"; HKDF salted with the session id.
crypto::SecretKey32 derive_cert_link_key(const crypto::PublicKey32& own_device_pub,
                                         const crypto::PublicKey32& peer_device_pub,
                                         std::span<const std::uint8_t, 16> session_id,
                                         std::span<const std::uint8_t, 32> shared_secret);

// The offer: the session-hello the sealed anchor carries (standard padded
// base64 for the key and the zero signature, a zero fingerprint).
control::SessionHello build_transfer_offer(std::span<const std::uint8_t, 16> session_id,
                                           const crypto::PublicKey32& own_device_pub,
                                           const std::vector<control::NearbyFileDesc>& files);

// Whether a message says the receiver is still asking its user.
bool receiver_still_asking(const ControlMessage& m, std::string_view session_id_hex);

// Sends the offer and waits for the accept. Protocol "receiver rejected the
// LAN transfer"; Transport "no LAN accept-ack from receiver".
boost::asio::awaitable<Status> offer_and_await_accept(ControlTransportHandle sealed, control::SessionHello offer,
                                                      Clock& clock);

}  // namespace pn::outbound
