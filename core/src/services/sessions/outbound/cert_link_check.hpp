#pragma once
// The receiving side's gate for a cert-link session that a device of this
// account, or a friend's device, opens over a Bluetooth LE link: its
// "candidates" message is checked (session id, replay, account gate), the
// cert-link transfer key derived, and the session handed to the receive
// engine, which runs it to its end.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/session_messages.hpp"
#include "platform/clock/clock.hpp"

namespace pn::outbound {

// Session ids of cert-link candidates seen within the last 300 s; 4096
// entries trigger a purge of stale ones, then of the oldest.
class CertLinkCandidatesCache {
 public:
  static constexpr std::int64_t kWindowMs = 300'000;
  static constexpr std::size_t kCapacity = 4096;
  explicit CertLinkCandidatesCache(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  // False when the id was recorded less than 300 s ago (nothing changes);
  // otherwise records it now and answers true.
  bool remember(const std::array<std::uint8_t, 16>& id);
  bool seen_recently(const std::array<std::uint8_t, 16>& id) const;
  std::size_t size() const;

 private:
  std::shared_ptr<Clock> clock_;
  mutable Mutex<std::map<std::array<std::uint8_t, 16>, std::int64_t>> stamps_{"cert-link candidates cache lock"};
};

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
  virtual CertLinkCandidatesCache& candidates_cache() = 0;
  virtual bool friend_device_allowed(const std::string& friend_account) = 0;
  virtual bool device_revoked(const std::string& device_id) = 0;
  // Registers the session and runs the receive engine to its end; the host
  // unregisters it afterwards, whatever the result.
  virtual boost::asio::awaitable<Status> serve(const CertLinkInput& input, std::array<std::uint8_t, 16> session_id,
                                               crypto::SecretKey32 transfer_key) = 0;
};

boost::asio::awaitable<Status> accept_cert_link_candidates(CertLinkHost& host, CertLinkInput input);

}  // namespace pn::outbound
