#pragma once
// DesktopSendSession: the desktop's record of one opened send session, kept
// in CoreState's send table from its creation until its transfer ends or it
// is cancelled: the core's session handle, the listener that carries its
// events to the page, and the files with the local paths the page sets.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "commands/file_args.hpp"
#include "domain/named_mutex.hpp"
#include "ports/transfer_event_listener.hpp"
#include "services/sessions/sender/session.hpp"
#include "state/committed_memo.hpp"

namespace pn::desktop {

struct SendFileEntry {
  FileMeta meta;           // as the page gave it
  std::string local_path;  // empty until set
};

class DesktopSendSession {
 public:
  DesktopSendSession(std::shared_ptr<sessions::SendSessionHandle> handle,
                     std::shared_ptr<pn::TransferEventListener> listener, std::vector<SendFileEntry> entries)
      : listener(std::move(listener)), files("files lock", std::move(entries)), send(std::move(handle)) {}
  DesktopSendSession(const DesktopSendSession&) = delete;
  DesktopSendSession& operator=(const DesktopSendSession&) = delete;

  // Declared so that the handle goes first, then the files, then the listener.
  const std::shared_ptr<pn::TransferEventListener> listener;
  // The listener the core was given, when it is the memo (set at creation).
  std::shared_ptr<CommittedMemoListener> memo;
  // True while start_transfer's run holds the session's control wire.
  std::atomic<bool> running{false};
  Mutex<std::vector<SendFileEntry>> files;
  const std::shared_ptr<sessions::SendSessionHandle> send;
};

}  // namespace pn::desktop
