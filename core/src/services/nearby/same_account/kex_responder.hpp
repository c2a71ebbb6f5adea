#pragma once
// The responder side of the certificate key exchange: the hello verified
// under the key its trust lane names, this side's ephemeral key signed over
// the session binding, the session key from X25519 and both device public
// keys, and exactly one session-ack. Also the refusals, the named-tier check
// and the per-peer seal a keyed session's wire is wrapped in.

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control_seal/transport.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "identity/cert/device_cert.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::nearby::same_account_kex {

struct SameAccountLane {};
struct FriendLane {
  std::string account_id;
  std::string handle;
  crypto::PublicKey32 account_key{};
};
struct RotationHealLane {
  std::vector<crypto::PublicKey32> account_keys;
};
// A device of this account's roster whose certificate no key this device
// knows signed: a sibling that is ahead of this device's rotations.
// Admitted only to hand over the records it has, which are checked against
// this device's own key, and its certificate once they are installed.
struct PendingChainLane {
  std::set<std::string, std::less<>> removed_device_ids;
};
using TrustLane = std::variant<SameAccountLane, FriendLane, RotationHealLane, PendingChainLane>;

// "same-account" for the same-account and rotation-heal lanes, "friend" for the friend lane.
control::TrustTier lane_tier(const TrustLane& lane);

// This device as a hello names it.
struct LocalHelloIdentity {
  std::string tls_cert_fp;  // 64 lowercase hex
  crypto::SecretKey32 device_seed;
  crypto::PublicKey32 device_pub{};
  crypto::PublicKey32 account_key{};
  std::string cert_envelope;
};

struct KexResult {
  crypto::SecretKey32 session_key;
  // The pending-chain lane's certificate, to settle once the records are in.
  std::optional<SignedCertBody> pending_cert;
  crypto::PublicKey32 peer_device_pub{};
  crypto::PublicKey32 peer_eph_pub{};
  std::string peer_name;
  std::string peer_device_type;
  std::string peer_tls_cert_fp;
};

boost::asio::awaitable<Result<KexResult>> respond(ControlTransportHandle transport, LocalHelloIdentity me,
                                                  std::array<std::uint8_t, 16> session_id, control::SessionHello hello,
                                                  TrustLane lane);

// The send's own error is dropped.
boost::asio::awaitable<void> send_refusal(ControlTransportHandle transport, std::array<std::uint8_t, 16> session_id);
boost::asio::awaitable<void> send_refusal_with_reject(ControlTransportHandle transport,
                                                      std::array<std::uint8_t, 16> session_id,
                                                      control::SessionReject reject);

// An absent tier passes; otherwise it must be our lane's ("paired" never
// passes); the reject carries reason "tier-mismatch" and our tier.
std::optional<control::SessionReject> check_named_tier(std::optional<control::TrustTier> named, const TrustLane& lane);

// Label the first 8 hex of the peer's device key, direction 1 when our
// device key is the greater, the frame key from the session key alone.
std::shared_ptr<control_seal::SealedControlTransport> new_peer_seal(ControlTransportHandle raw,
                                                                    const crypto::SecretKey32& session_key,
                                                                    const crypto::PublicKey32& own_device_pub,
                                                                    const crypto::PublicKey32& peer_device_pub);

}  // namespace pn::nearby::same_account_kex
