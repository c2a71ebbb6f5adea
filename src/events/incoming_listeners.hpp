#pragma once
// The desktop's receiver listeners: sessions the receiver admits on its own
// (IncomingSessionListener) and nearby or quick-share sessions that wait for
// consent (IncomingNearbyListener). Both record every session id they
// announce in the shared recv_sessions set, which get_committed_offset
// reads; they only ever add to it.

#include <memory>
#include <string>

#include "events/app_handle.hpp"
#include "ports/incoming_nearby_listener.hpp"
#include "ports/incoming_session_listener.hpp"
#include "state/core_state.hpp"

namespace pn::desktop {

// "Pending", "Active", "Paused", "Resuming", "Completed", "Failed",
// "Cancelled", "PinFailed".
std::string_view transfer_session_state_text(SendSessionState state);

class IncomingSessionListener final : public pn::IncomingSessionListener {
 public:
  IncomingSessionListener(std::shared_ptr<AppHandle> app, std::shared_ptr<SessionIdSet> recv_sessions)
      : app_(std::move(app)), recv_sessions_(std::move(recv_sessions)) {}

  // The row's state is always "Active".
  void on_session_started(IncomingSessionInfo info, std::vector<pn::FileMeta> files,
                          CommittedOffsets committed_offsets) override;
  void on_progress(TransferProgress progress) override;
  void on_file_saved(std::string session_id, std::string file_id, std::filesystem::path saved_path) override;
  void on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) override;
  void on_transfer_resumed(std::string session_id, std::uint64_t offset) override;
  void on_guided_step(std::string session_id, GuidedStep step) override;
  void on_session_failed(std::string session_id, PnError error) override;
  void on_transfer_cancelled(std::string session_id, bool by_peer) override;

 private:
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<SessionIdSet> recv_sessions_;
};

class IncomingNearbyListener final : public pn::IncomingNearbyListener {
 public:
  IncomingNearbyListener(std::shared_ptr<AppHandle> app, std::shared_ptr<SessionIdSet> recv_sessions)
      : app_(std::move(app)), recv_sessions_(std::move(recv_sessions)) {}

  void on_incoming_session(IncomingNearbySession session, std::vector<pn::FileMeta> files,
                           CommittedOffsets committed_offsets) override;
  // No committed_offsets member.
  void on_quick_share_incoming(IncomingNearbySession session, std::vector<pn::FileMeta> files) override;

 private:
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<SessionIdSet> recv_sessions_;
};

// The path as text; what cannot be decoded as UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace pn::desktop
