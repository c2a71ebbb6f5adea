#pragma once
// The receiver's data-path handler over the LAN data plane's upload
// registry: a session's key, ephemeral key and observer are set there
// before its acknowledgement goes out, so no upload session exists without
// its key; the registry's upload events become the session sink's events.

#include <memory>

#include "services/sessions/receiver/data_path.hpp"

namespace pn::transports::lan {
class UploadRegistry;
}

namespace pn::sessions {

class UploadDataPath final : public ReceiveDataPath {
 public:
  // `keep_alive` holds whatever owns the registry (the data-plane server).
  UploadDataPath(std::shared_ptr<void> keep_alive, transports::lan::UploadRegistry& registry)
      : keep_alive_(std::move(keep_alive)), registry_(registry) {}

  void register_session_key(const SessionId16& session, const crypto::SecretKey32& key) override;
  std::optional<crypto::SecretKey32> session_key(const SessionId16& session) override;
  void register_peer_identity(const SessionId16& session, const PeerIdentity& peer) override;
  void register_sink(const SessionId16& session, std::shared_ptr<ReceiveSink> sink) override;
  std::optional<transfer::BlockProgress> committed_progress(const SessionId16& session,
                                                            const SessionId16& file) override;
  void session_ended(const SessionId16& session) override;

 private:
  std::shared_ptr<void> keep_alive_;
  transports::lan::UploadRegistry& registry_;
};

}  // namespace pn::sessions
