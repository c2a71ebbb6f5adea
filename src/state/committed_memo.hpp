#pragma once
// The listener a send session's events pass through on their way to the
// page: it remembers the last committed point each file's progress gave.
// While the transfer runs, its loop owns the control wire, so the committed
// offset a page asks for then is this, not a query of its own.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "domain/named_mutex.hpp"
#include "ports/transfer_event_listener.hpp"
#include "services/sessions/sender/committed.hpp"

namespace pn::desktop {

class CommittedMemoListener final : public pn::TransferEventListener {
 public:
  explicit CommittedMemoListener(std::shared_ptr<pn::TransferEventListener> inner) : inner_(std::move(inner)) {}

  std::optional<sessions::CommittedOffsets> last(const std::string& file_id);

  void on_progress(TransferProgress progress) override;
  void on_path_dropped(std::string session_id, std::string file_id) override;
  void on_note(std::string note) override;
  void on_path_restored(std::string session_id, std::string file_id, std::uint64_t resumed_at_offset) override;
  void on_bytes_sent(std::string session_id, std::string file_id, std::uint64_t bytes_sent) override;
  void on_file_completed(std::string session_id, std::string file_id) override;
  void on_session_failed(std::string session_id, PnError error) override;
  void on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) override;
  void on_transfer_resumed(std::string session_id, std::uint64_t offset) override;
  void on_guided_step(std::string session_id, GuidedStep step) override;
  void on_note_pair(std::string first, std::string second) override;
  void on_transfer_cancelled(std::string session_id, bool by_peer) override;

 private:
  const std::shared_ptr<pn::TransferEventListener> inner_;
  Mutex<std::map<std::string, sessions::CommittedOffsets>> seen_{"committed memo lock"};
};

}  // namespace pn::desktop
