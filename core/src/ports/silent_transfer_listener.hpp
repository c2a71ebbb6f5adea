#pragma once
// A send nobody watches: a served clip's (its serve logs the outcome) and an
// accepted offer's while the page has registered no listener.

#include "ports/transfer_event_listener.hpp"

namespace pn {

class SilentTransferListener final : public TransferEventListener {
 public:
  void on_progress(TransferProgress) override {}
  void on_path_dropped(std::string, std::string) override {}
  void on_path_restored(std::string, std::string, std::uint64_t) override {}
  void on_bytes_sent(std::string, std::string, std::uint64_t) override {}
  void on_file_completed(std::string, std::string) override {}
  void on_session_failed(std::string, PnError) override {}
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, GuidedStep) override {}
  void on_transfer_cancelled(std::string, bool) override {}
};

}  // namespace pn
