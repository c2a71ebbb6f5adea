#pragma once
// The desktop's TransferEventListener: each call of a send session becomes
// one UI event at once, in call order; the two note slots emit nothing.

#include <memory>

#include "events/app_handle.hpp"
#include "ports/transfer_event_listener.hpp"

namespace pn::desktop {

class TransferEventListener final : public pn::TransferEventListener {
 public:
  explicit TransferEventListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  void on_progress(TransferProgress progress) override;
  void on_path_dropped(std::string session_id, std::string file_id) override;
  void on_path_restored(std::string session_id, std::string file_id, std::uint64_t resumed_at_offset) override;
  void on_bytes_sent(std::string session_id, std::string file_id, std::uint64_t bytes_sent) override;
  void on_file_completed(std::string session_id, std::string file_id) override;
  void on_session_failed(std::string session_id, PnError error) override;
  void on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) override;
  void on_transfer_resumed(std::string session_id, std::uint64_t offset) override;
  void on_guided_step(std::string session_id, GuidedStep step) override;
  void on_transfer_cancelled(std::string session_id, bool by_peer) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace pn::desktop
