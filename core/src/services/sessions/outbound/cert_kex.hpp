#pragma once
// The initiator of the certificate key exchange between devices of one
// account, or with a friend's device: send the certificate session-hello,
// repeat it while no answer comes, skip what a peer still busy with an
// earlier session sends, check the session-ack and derive the session key.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/kex.hpp"
#include "domain/crypto/secret.hpp"
#include "identity/cert/device_cert.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::outbound {

inline constexpr std::string_view kKexTarget = "pn::svc::nearby";

// Hello sends on a direct IP connection, and on every other wire.
inline constexpr int kKexAttemptsLan = 3;
inline constexpr int kKexAttemptsOther = 12;
inline constexpr std::chrono::milliseconds kKexRecvLimit{2'000};
// The ninth skipped line of one kind ends the exchange.
inline constexpr int kKexSkipLimit = 9;

// What this device signs the exchange with.
struct KexIdentity {
  crypto::SecretKey32 device_seed;
  crypto::PublicKey32 device_pub{};
  SignedCertBody cert;
  std::string tls_cert_fp_hex;
  crypto::PublicKey32 account_key{};
};

// Which account keys may have signed the peer's certificate: this
// account's (OwnAccount), one friend account's (AccountKey) or a list.
using KexLane = session_kex::CertLane;

inline bool is_friend_lane(const KexLane& lane) { return std::holds_alternative<session_kex::AccountKey>(lane); }

struct CertKexOutcome {
  std::string peer_device_id;  // 64 lowercase hex: SHA-256 of the peer's device key
  std::string peer_name;
  std::string peer_device_type;
  crypto::PublicKey32 peer_device_pub{};
  std::string peer_tls_cert_fp;  // as the ack sent it
  crypto::SecretKey32 session_key;
  // With a key-list lane: the peer's certificate when none of the keys
  // signed it. Its device key is proven, its account is not.
  std::optional<SignedCertBody> pending_cert;
};

// The certificate hello this device sends for the session.
control::SessionHello cert_hello(const KexIdentity& identity, const session_kex::SignedHello& signed_hello,
                                 std::span<const std::uint8_t, 16> session_id, const KexLane& lane);

// Runs the exchange over `transport`; the failures are Protocol errors
// "same-account KEX: ..." (or the trust-lane mismatch and no-responder
// texts), the transport's own failures keep their kind. The transport and
// clock must outlive the returned operation.
boost::asio::awaitable<Result<CertKexOutcome>> initiate(ControlTransportHandle transport, const KexIdentity& identity,
                                                        std::array<std::uint8_t, 16> session_id, KexLane lane,
                                                        Clock& clock);

// The session key of a checked ack: HKDF over the X25519 secret, salted with
// the session id, the info naming both device keys' digests (smaller first).
crypto::SecretKey32 cert_kex_session_key(std::span<const std::uint8_t, 32> shared,
                                         std::span<const std::uint8_t, 16> session_id,
                                         const crypto::PublicKey32& own_device_pub,
                                         const crypto::PublicKey32& peer_device_pub);

}  // namespace pn::outbound
