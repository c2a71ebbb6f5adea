#pragma once
// The paired sender's handshake over the sealed control mirror: one nearby
// session-hello (no certificate; the pairing vouches for both sides), the
// receiver's session-ack checked under the paired device key, then the probe
// that shows both hold the transfer key. Both waits are bounded.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/wire/control/session_messages.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::outbound {

// A wire that has not taken the hello in this long is treated as gone (the
// mirror fails a hung send over at the same age).
inline constexpr std::chrono::seconds kHelloSendLimit{30};
// The receiver may ask its user before it answers; its card lives 30 min.
inline constexpr std::chrono::minutes kNearbyAckLimit{31};
// The receiver's user declined the session (its reason follows after ": "
// when it gave one).
inline constexpr std::string_view kReceiverRejected = "receiver rejected the nearby session";
// Whether the error is the receiver's own signed refusal: the peer answered,
// so no other address of it is worth a dial.
bool is_receiver_refusal(const PnError& error);

// The fields of the pairing record the handshake reads.
struct PairingKeys {
  std::array<std::uint8_t, 32> own_eph_pub{};
  std::array<std::uint8_t, 32> peer_device_pub{};
  std::array<std::uint8_t, 32> transcript_hash{};
  crypto::SecretKey32 pairing_key;
};

// The transfer key is the receive side's derive_nearby_transfer_key over
// the pairing key, the session id and the transcript hash.

// Internal "sender tlsCertFp not 32 bytes" for a bad own fingerprint.
// InvalidArgument "send session too large: its hello would be {} bytes, more
// than {}" for a hello longer than a receiver reads (transfer::kMaxHelloBytes).
Result<control::SessionHello> build_nearby_hello(const PairingKeys& keys, const crypto::SecretKey32& device_seed,
                                                 const std::string& tls_cert_fp_hex,
                                                 const std::vector<control::NearbyFileDesc>& files,
                                                 std::array<std::uint8_t, 16> session_id);

// Sends the hello once; Transport "session-hello not taken by the control
// wire within 30s" when the wire hangs.
boost::asio::awaitable<Status> send_nearby_hello(ControlTransportHandle wire, control::SessionHello hello, Clock& clock);

// The ack, its checks and the probe; the receiver's tlsCertFp text.
boost::asio::awaitable<Result<std::string>> await_nearby_ack(ControlTransportHandle wire, PairingKeys keys,
                                                             std::array<std::uint8_t, 16> session_id, Clock& clock);

}  // namespace pn::outbound
