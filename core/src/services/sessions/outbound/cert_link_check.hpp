#pragma once
// The receiving side's gate for a cert-link session that a device of this
// account, or a friend's device, opens over a Bluetooth LE link: its
// "candidates" message is checked (session id, replay, account gate), the
// cert-link transfer key derived, and the session handed to the receive
// engine, which runs it to its end.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/session_messages.hpp"
#include "services/sessions/receiver/replay_cache.hpp"

namespace pn::outbound {

struct CertLinkInput {
  std::string peer_device_id;
  std::string session_id;  // as received
  control::Candidates candidates;
  crypto::SecretKey32 shared_secret;
  crypto::PublicKey32 peer_device_pub{};
  crypto::PublicKey32 own_device_pub{};
  std::optional<std::string> friend_account;  // present for a friend's device
};

// What the gate asks of the core and the running receiver.
class CertLinkHost {
 public:
  virtual ~CertLinkHost() = default;
  virtual Status local_identity() = 0;
  virtual Status running_receiver() = 0;
  // The receiver's session-hello replay cache: the key exchange admitted it.
  virtual bool hello_seen_recently(const std::array<std::uint8_t, 16>& id) = 0;
  // The receiver's cert-link candidates cache.
  virtual sessions::ReplayCache& candidates_cache() = 0;
  virtual bool friend_device_allowed(const std::string& friend_account) = 0;
  virtual bool device_revoked(const std::string& device_id) = 0;
  // Registers the session and runs the receive engine to its end; the host
  // unregisters it afterwards, whatever the result.
  virtual boost::asio::awaitable<Status> serve(const CertLinkInput& input, std::array<std::uint8_t, 16> session_id,
                                               crypto::SecretKey32 transfer_key) = 0;
};

boost::asio::awaitable<Status> accept_cert_link_candidates(CertLinkHost& host, CertLinkInput input);

}  // namespace pn::outbound
