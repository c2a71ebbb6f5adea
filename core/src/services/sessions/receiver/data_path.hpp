#pragma once
// The receiver's data-path handler as the receive paths see it: where a
// session's transfer key, peer identity and sink are registered before the
// sender may upload, what answers a file's committed progress, and what is
// told when a session ends. The LAN data plane's upload registry implements
// it (upload_data_path.hpp); tests use a fake.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "transfer/resume_state.hpp"

namespace pn::sessions {

class ReceiveSink;

using SessionId16 = std::array<std::uint8_t, 16>;

// What a session proved about its peer.
struct PeerIdentity {
  std::array<std::uint8_t, 32> eph_pub{};
  std::string tls_cert_fp;  // 64 lowercase hex
  std::string device_id;    // 64 lowercase hex
  std::string host;         // the address its control wire came from; empty when unknown
};

class ReceiveDataPath {
 public:
  virtual ~ReceiveDataPath() = default;
  // Protocol "too-many-sessions" when the session would pass the cap of
  // live sessions; nothing is registered then.
  virtual Status register_session_key(const SessionId16& session, const crypto::SecretKey32& key) = 0;
  // The key registered for the session, if any (a probe on a new control
  // connection is checked against it).
  virtual std::optional<crypto::SecretKey32> session_key(const SessionId16& session) = 0;
  virtual void register_peer_identity(const SessionId16& session, const PeerIdentity& peer) = 0;
  // Where the session's peer is, before its identity is registered: its
  // data connections from there count as the peer's.
  virtual void register_peer_host(const SessionId16& session, const std::string& host, const std::string& device_id) {
    (void)session;
    (void)host;
    (void)device_id;
  }
  // From here on the session's upload events reach `sink`.
  virtual void register_sink(const SessionId16& session, std::shared_ptr<ReceiveSink> sink) = 0;
  // Nothing when the handler holds no record of the file.
  virtual std::optional<transfer::BlockProgress> committed_progress(const SessionId16& session,
                                                                    const SessionId16& file) = 0;
  // A receive of the session ended; its uploads may serve a retry.
  virtual void session_ended(const SessionId16& session) = 0;
  // The session is over: nothing of it is kept.
  virtual void forget_session(const SessionId16& session) { session_ended(session); }
};

}  // namespace pn::sessions
