#pragma once
// ReceiveHistory: the transfer-history record one receive builds as its
// files reach an outcome. It is written exactly once: when the last file has
// its outcome, or when the session's sink closes it with files still open
// (those become "sender-disconnected"). A cancel by either side wins over
// any failure.
//
// A session its sender retries under the same id is one record however
// many attempts it takes: the next attempt takes over from the one before
// (which then ends without a word) and lists the files that landed earlier
// beside its own. Files that landed while others are still on their way are
// kept on disk meanwhile (not listed), so that a receiver killed mid-session
// shows them, as an interrupted receive, after its restart.
//
// Lock order: "hist terminal lock" before "hist files lock"; the text-file
// and message-text locks are taken alone; the store's locks alone.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "ports/transfer_offer_listener.hpp"
#include "services/sessions/receiver/replay_cache.hpp"
#include "transfer/history_store.hpp"
#include "transfer/offered_files.hpp"

namespace pn::sessions {

inline constexpr std::string_view kHistoryTarget = "pn::svc::transfer_history";
inline constexpr std::uint64_t kMaxMessageTextBytes = 65'536;
inline constexpr std::string_view kSenderDisconnected = "sender-disconnected";
// The failure a receive shows when its process ended before it did.
inline constexpr std::string_view kReceiveInterrupted = "interrupted";
// At most one on-disk note of the files landed so far per this interval; a
// file that lands within it is noted at its end.
inline constexpr std::int64_t kInterimWriteSpacingMs = 1'000;

class ReceiveHistory;

// The live attempt of each session id, for the next attempt to take over.
class ReceiveAttempts {
 public:
  // Makes `next` the session's live attempt; the one it replaces, if any.
  std::shared_ptr<ReceiveHistory> replace(const std::string& session_hex, const std::shared_ptr<ReceiveHistory>& next);

 private:
  Mutex<std::map<std::string, std::weak_ptr<ReceiveHistory>>> live_{"receive attempts lock"};
};

using OfferListenerSlot = pn::OfferListenerSlot;

// What a receive history writes into and tells.
struct ReceiveHistoryDeps {
  std::shared_ptr<TransferHistoryStore> store;
  std::shared_ptr<StorageBackend> host;  // the core's file operations
  std::filesystem::path history_path;    // transfer_history.json
  std::shared_ptr<Clock> clock;
  std::shared_ptr<sm::PeerTransferTable> table;       // rows keyed by peer device id; optional
  std::shared_ptr<OfferListenerSlot> offer_listener;  // optional
  // Told of every completed receive (peer device id, files); optional.
  std::function<void(const std::string&, std::uint32_t)> on_completed;
  // The receiver's completed-session cache, and its session-hello cache: a
  // session that completed is refused again; one that did not may be
  // retried by its sender under the same id. Both optional.
  std::shared_ptr<ReplayCache> completed;
  std::shared_ptr<ReplayCache> hello_replay;
  // Optional: without it every attempt keeps a record of its own files.
  std::shared_ptr<ReceiveAttempts> attempts;
  // Runs the callable once after the delay (on the core's runtime); optional:
  // without it an on-disk note held back by the spacing waits for the next
  // file's outcome.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> later;
};

class ReceiveHistory : public std::enable_shared_from_this<ReceiveHistory> {
 public:
  // The peer fields go into the record as given (an empty display name as
  // none); the start time is taken now.
  ReceiveHistory(ReceiveHistoryDeps deps, std::array<std::uint8_t, 16> session_id, std::string peer_device_id,
                 std::optional<std::string> peer_account_id, std::optional<std::string> peer_display_name,
                 PathClass path_class);

  void set_offered_files(const std::vector<NearbyFileDesc>& files);
  // The saved path (only when the sink chose it), the message text of a
  // small text item, and the file's outcome (all its bytes).
  void record_saved_file(const std::string& file_id, const std::optional<std::filesystem::path>& saved_path);
  void mark_file_terminal(const std::string& file_id, std::uint64_t bytes_done, std::optional<std::string> failure);
  void set_cancelled(EndedBy by);
  bool is_settled();
  // Whether any file was offered (some file may still be in flight).
  bool has_files();
  // A later attempt of the same session took over: this one writes nothing
  // and reports nothing more.
  bool superseded() const { return superseded_.load(); }
  // Files without an outcome become "sender-disconnected"; writes the
  // record unless it was written already.
  void close();

  const std::string& peer_device_id() const { return peer_device_id_; }
  const std::optional<std::string>& peer_display_name() const { return peer_display_name_; }
  bool persisted() const { return persisted_.load(); }

 private:
  struct FileEntry {
    std::string id;  // lowercase hex
    std::string name;
    std::optional<std::string> saved_path;
    std::uint64_t size = 0;
  };
  struct Outcome {
    std::uint64_t bytes_done = 0;
    std::optional<std::string> failure;
  };

  // What an earlier attempt of the session left: its files with their bytes
  // (ids unknown when only its record on disk is left).
  struct EarlierFile {
    std::optional<std::string> id;
    TransferHistoryFile file;
  };
  friend std::shared_ptr<ReceiveHistory> open_receive_history(ReceiveHistoryDeps, std::array<std::uint8_t, 16>,
                                                             std::string, std::optional<std::string>,
                                                             std::optional<std::string>, PathClass);
  void take_over(ReceiveHistory& earlier);
  void adopt_recorded();
  // The record as it stands; `interim`: files still open, written as if the
  // process ended now.
  TransferHistoryRecord build(bool interim);
  void write_interim();
  void persist();

  const ReceiveHistoryDeps deps_;
  const std::string session_hex_;
  const std::string peer_device_id_;
  const std::optional<std::string> peer_account_id_;
  const std::optional<std::string> peer_display_name_;
  const PathClass path_class_;
  const std::int64_t started_at_;
  // The offered files in their order, and where each id is first found.
  struct OfferedFiles {
    std::vector<FileEntry> list;
    std::unordered_map<std::string, std::size_t> by_id;
  };
  Mutex<OfferedFiles> files_{"hist files lock"};
  Mutex<std::map<std::string, Outcome>> terminal_{"hist terminal lock"};
  Mutex<std::set<std::string>> text_files_{"hist text files lock"};
  Mutex<std::optional<std::string>> message_text_{"hist message text lock"};
  Mutex<std::optional<EndedBy>> cancelled_{"hist cancelled lock"};
  std::atomic<bool> persisted_{false};
  std::atomic<bool> superseded_{false};
  // Set once, by the open, before anyone else sees this history.
  std::vector<EarlierFile> earlier_;
  std::optional<std::int64_t> earlier_started_at_;
  // Files the earlier attempt finished (by id): bytes that reached it after
  // its sender's retry went out finish them there, not in this attempt.
  std::map<std::string, Outcome> earlier_done_;
  Mutex<std::optional<std::int64_t>> last_interim_{"hist interim lock"};
  std::atomic<bool> interim_due_{false};  // a held-back note waits for its turn
};

// A receive's history, taking over from the session's earlier attempt when
// there is one (live, or only its record).
std::shared_ptr<ReceiveHistory> open_receive_history(ReceiveHistoryDeps deps, std::array<std::uint8_t, 16> session_id,
                                                     std::string peer_device_id,
                                                     std::optional<std::string> peer_account_id,
                                                     std::optional<std::string> peer_display_name,
                                                     PathClass path_class);

// 0 "user", 1 "end-quick-share", 2 anything else.
std::uint8_t parse_cancel_reason(std::string_view reason);

}  // namespace pn::sessions
