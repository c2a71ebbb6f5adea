#include "services/sessions/receiver/upload_data_path.hpp"

#include "services/sessions/receiver/receive_sink.hpp"
#include "transfer/upload_registry.hpp"

namespace pn::sessions {

namespace {

namespace lan = transports::lan;

class SinkObserver final : public lan::UploadObserver {
 public:
  explicit SinkObserver(std::shared_ptr<ReceiveSink> sink) : sink_(std::move(sink)) {}

  void on_upload_event(lan::UploadEvent event) override {
    std::visit(
        [this](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, lan::UploadEvent::SessionOffered>) {
            sink_->handle(sink_event::FilesOffered{e.session_id, std::move(e.files)});
          } else if constexpr (std::is_same_v<T, lan::UploadEvent::Progress>) {
            sink_->handle(sink_event::Progress{e.session_id, e.file_id, e.path.string(),
                                               transfer::BlockProgress{e.point.committed_bytes, e.point.wire_offset,
                                                                       e.point.committed_blocks, e.point.block_size}});
          } else if constexpr (std::is_same_v<T, lan::UploadEvent::Completed>) {
            sink_->handle(sink_event::FileCompleted{e.file_id, std::move(e.file_name), std::move(e.path)});
          } else {
            sink_->handle(sink_event::FileFailed{e.file_id, std::move(e.message)});
          }
        },
        event.value);
  }

 private:
  std::shared_ptr<ReceiveSink> sink_;
};

}  // namespace

Status UploadDataPath::register_session_key(const SessionId16& session, const crypto::SecretKey32& key) {
  if (!registry_.set_session_key(session, key)) return fail(ErrorKind::Protocol, "too-many-sessions");
  return {};
}

std::optional<crypto::SecretKey32> UploadDataPath::session_key(const SessionId16& session) {
  return registry_.session_key(session);
}

void UploadDataPath::register_peer_identity(const SessionId16& session, const PeerIdentity& peer) {
  registry_.set_session_eph(session, peer.eph_pub);
  if (!peer.host.empty()) registry_.set_session_peer(session, peer.host, peer.device_id);
}

void UploadDataPath::register_peer_host(const SessionId16& session, const std::string& host,
                                        const std::string& device_id) {
  if (!host.empty()) registry_.set_session_peer(session, host, device_id);
}

void UploadDataPath::register_sink(const SessionId16& session, std::shared_ptr<ReceiveSink> sink) {
  registry_.set_observer(session, std::make_shared<SinkObserver>(std::move(sink)));
}

std::optional<transfer::BlockProgress> UploadDataPath::committed_progress(const SessionId16& session,
                                                                          const SessionId16& file) {
  auto p = registry_.resume_point(session, file);
  if (!p) return std::nullopt;
  return transfer::BlockProgress{p->committed_bytes, p->wire_offset, p->committed_blocks, p->block_size};
}

void UploadDataPath::session_ended(const SessionId16& session) {
  // The observer holds the session's sink; letting it go closes the history.
  registry_.clear_observer(session);
}

void UploadDataPath::forget_session(const SessionId16& session) {
  // Handles closed, partial files removed, the key wiped, the slot freed.
  registry_.forget_session(session);
}

std::optional<transfer::BlockProgress> UploadDataPath::progress(const transfer::DelegateContext& session,
                                                                const FileId16& file_id) {
  return committed_progress(session, file_id);
}

Result<std::string> UploadDataPath::prepare_file(const transfer::DelegateContext& session,
                                                 const std::array<std::uint8_t, 32>& session_pub_key,
                                                 const NearbyFileDesc& file) {
  auto token = registry_.prepare_file(session, session_pub_key, file);
  if (!token) return fail(ErrorKind::Protocol, token.error());
  return *token;
}

transfer::Answer UploadDataPath::upload(const transfer::DelegateContext& session, const FileId16& file_id,
                                        const std::string& token, std::uint64_t offset,
                                        std::span<const std::uint8_t> frames) {
  return registry_.ingest_frames(session, file_id, token, offset, frames);
}

transfer::Answer UploadDataPath::stream_begin(const transfer::DelegateContext& session,
                                              const transfer::StreamBeginRequest& request) {
  auto armed = registry_.arm_stream(session, request.file_id, request.text, request.offset);
  if (!armed) return std::unexpected(armed.error());
  return {};
}

// The registry serves no pass-through request of a data channel.
std::uint64_t UploadDataPath::pass_through_one(const transfer::DelegateContext&, std::uint64_t) { return 0; }
std::uint64_t UploadDataPath::pass_through_pair(std::uint64_t, std::uint64_t) { return 0; }

std::expected<std::filesystem::path, std::string> UploadDataPath::finalize(const transfer::DelegateContext& session,
                                                                           const FileId16& file_id) {
  return registry_.finalize_file(session, file_id);
}

}  // namespace pn::sessions
