#pragma once
// Admission: what happens to an incoming control connection once its opening
// line is known. Roster-sync and clipboard connections go to their services;
// key-exchange hellos of the user's own devices go to the core session's
// same-account driver; certless hellos to the nearby session-hello checks;
// certificate hellos are verified here and, for an own device, served by the
// receive control loop under the agreed key. A replayed session id is
// refused without an answer.

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "identity/cert/device_cert.hpp"
#include "services/sessions/receiver/receiver_state.hpp"

namespace pn::sessions::admission {

inline constexpr std::chrono::seconds kFirstMessageLimit{60};

struct AdmissionInput {
  std::shared_ptr<const AcceptContext> context;
  std::optional<std::array<std::uint8_t, 16>> peer_salt;
  std::optional<::pn::sessions::SaltMac> peer_salt_mac;
  ControlTransportHandle transport;
  std::shared_ptr<NearbyReceiver> receiver;
};

boost::asio::awaitable<Status> admit_session(AdmissionInput input);

// HKDF-SHA256: salt the session id, IKM the secret, info
// "pellun/nearby-transfer/v1" || context.
crypto::SecretKey32 derive_nearby_transfer_key(std::span<const std::uint8_t, 32> secret,
                                               std::span<const std::uint8_t, 16> session_id,
                                               std::span<const std::uint8_t, 32> context);

// The hello of a device whose certificate may be signed by the account's
// previous key while the window is open.
Result<CertBody> verify_hello_in_transition(const control::SessionHello& hello, const crypto::PublicKey32& account_key,
                                            const TransitionWindow& window, std::int64_t now_ms);

// The refusal acknowledgement: empty key fields, accept false.
ControlMessage refusal_ack(std::string session_id, std::optional<std::string> reason);

}  // namespace pn::sessions::admission
