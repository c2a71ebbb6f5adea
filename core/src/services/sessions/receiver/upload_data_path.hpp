#pragma once
// The receiver's data-path handler over the LAN data plane's upload
// registry: a session's key, ephemeral key and observer are set there
// before its acknowledgement goes out, so no upload session exists without
// its key; the registry's upload events become the session sink's events.
// It also serves the requests a data channel brings (the in-band engine's
// out-of-band handler), with the session id as the delegate context.

#include <memory>

#include "services/sessions/receiver/data_path.hpp"
#include "transfer/inband_engine.hpp"

namespace pn::transports::lan {
class UploadRegistry;
}

namespace pn::sessions {

class UploadDataPath final : public ReceiveDataPath, public transfer::OutOfBandHandler {
 public:
  // `keep_alive` holds whatever owns the registry (the data-plane server).
  UploadDataPath(std::shared_ptr<void> keep_alive, transports::lan::UploadRegistry& registry)
      : keep_alive_(std::move(keep_alive)), registry_(registry) {}

  Status register_session_key(const SessionId16& session, const crypto::SecretKey32& key) override;
  std::optional<crypto::SecretKey32> session_key(const SessionId16& session) override;
  void register_peer_identity(const SessionId16& session, const PeerIdentity& peer) override;
  void register_peer_host(const SessionId16& session, const std::string& host, const std::string& device_id) override;
  void register_sink(const SessionId16& session, std::shared_ptr<ReceiveSink> sink) override;
  std::optional<transfer::BlockProgress> committed_progress(const SessionId16& session,
                                                            const SessionId16& file) override;
  void session_ended(const SessionId16& session) override;
  void forget_session(const SessionId16& session) override;

  std::optional<transfer::BlockProgress> progress(const transfer::DelegateContext& session,
                                                  const FileId16& file_id) override;
  Result<std::string> prepare_file(const transfer::DelegateContext& session,
                                   const std::array<std::uint8_t, 32>& session_pub_key,
                                   const NearbyFileDesc& file) override;
  transfer::Answer upload(const transfer::DelegateContext& session, const FileId16& file_id, const std::string& token,
                          std::uint64_t offset, std::span<const std::uint8_t> frames) override;
  transfer::Answer stream_begin(const transfer::DelegateContext& session,
                                const transfer::StreamBeginRequest& request) override;
  std::uint64_t pass_through_one(const transfer::DelegateContext& session, std::uint64_t arg) override;
  std::uint64_t pass_through_pair(std::uint64_t first, std::uint64_t second) override;
  std::expected<std::filesystem::path, std::string> finalize(const transfer::DelegateContext& session,
                                                             const FileId16& file_id) override;

 private:
  std::shared_ptr<void> keep_alive_;
  transports::lan::UploadRegistry& registry_;
};

}  // namespace pn::sessions
