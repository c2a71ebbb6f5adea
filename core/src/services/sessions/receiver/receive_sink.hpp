#pragma once
// ReceiveSink: where a receive session's events become what the user sees
// and keeps. A finished file gets a safe name and a free path in the
// download directory (never replacing a file there), progress becomes a
// rate, failures are recorded with a short reason; the session's history
// and the record's maps follow each event. The sink never talks to the
// sender. Never fails: every problem is a recorded failure of its file.
//
// Called from the session's tasks, possibly for several files at once; the
// record's maps each have their own lock, none held across another or a
// listener call.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/sm/peer_transfer.hpp"
#include "services/sessions/receiver/receive_history.hpp"
#include "services/sessions/session_types/receive_session_record.hpp"
#include "transfer/offered_files.hpp"
#include "transfer/resume_state.hpp"

namespace pn::sessions {

inline constexpr std::string_view kUnsafeFileName = "unsafe-file-name";
inline constexpr std::string_view kCouldNotWriteDownload = "could-not-write-download";

// Another feature taking over some files of a session by their id.
class SinkInterceptor {
 public:
  virtual ~SinkInterceptor() = default;
  virtual bool claims(const std::string& file_id) = 0;
  virtual std::optional<std::filesystem::path> destination(const std::string& file_id, const std::string& safe_name) = 0;
  virtual void progress(const std::string& file_id, const std::string& text, std::uint64_t bytes) = 0;
  // The saved path, or the failure text.
  virtual void outcome(const std::string& file_id, std::variant<std::filesystem::path, std::string> result) = 0;
};

namespace sink_event {
struct FilesOffered {
  std::array<std::uint8_t, 16> session_id{};
  std::vector<NearbyFileDesc> files;
};
struct Progress {
  std::array<std::uint8_t, 16> session_id{};
  FileId16 file_id{};
  std::string text;  // for the interceptor only
  transfer::BlockProgress committed;
};
struct FileCompleted {
  FileId16 file_id{};
  std::string offered_name;
  std::filesystem::path partial_path;
};
struct FileFailed {
  FileId16 file_id{};
  std::string failure;
};
}  // namespace sink_event

using SinkEvent =
    std::variant<sink_event::FilesOffered, sink_event::Progress, sink_event::FileCompleted, sink_event::FileFailed>;

// The session's row in the session state table, cleared when the sink goes.
struct SinkRow {
  std::shared_ptr<sm::PeerTransferTable> table;
  sm::PeerTransferTable::Key key;
};

class ReceiveSink {
 public:
  ReceiveSink(std::optional<SinkRow> row, std::shared_ptr<ReceiveSessionRecord> record,
              std::shared_ptr<ReceiveHistory> history, std::shared_ptr<SinkInterceptor> interceptor,
              std::shared_ptr<Clock> clock);
  // Closes the history (open files become "sender-disconnected"), then
  // clears the session's row.
  ~ReceiveSink();
  ReceiveSink(const ReceiveSink&) = delete;
  ReceiveSink& operator=(const ReceiveSink&) = delete;

  void handle(SinkEvent event);
  void record_failure(const std::string& file_id, const std::string& failure);
  void report_failure(const std::string& file_id, const std::string& message);

  const std::shared_ptr<ReceiveSessionRecord>& record() const { return record_; }

 private:
  void on_offered(sink_event::FilesOffered e);
  void on_progress(sink_event::Progress e);
  void on_completed(sink_event::FileCompleted e);
  void on_failed(sink_event::FileFailed e);
  // Moves the partial file to the first free name from `first` on; a name
  // that turns out taken meanwhile is passed over, never replaced.
  Result<std::filesystem::path> place(const std::filesystem::path& partial, const std::string& safe_name,
                                      std::filesystem::path first);

  const std::optional<SinkRow> row_;
  const std::shared_ptr<ReceiveSessionRecord> record_;
  const std::shared_ptr<ReceiveHistory> history_;
  const std::shared_ptr<SinkInterceptor> interceptor_;
  const std::shared_ptr<Clock> clock_;
};

// Moves a finished file under a safe name into the download directory: the
// first free name from `first` on (numbered "name (n).ext" after it), a
// name taken meanwhile passed over, never replaced.
Result<std::filesystem::path> place_download_from(StorageBackend& host, const std::filesystem::path& download_dir,
                                                  const std::filesystem::path& partial, const std::string& safe_name,
                                                  std::filesystem::path first, std::int64_t unix_ms);
// The same from the first free download name of `safe_name`.
Result<std::filesystem::path> place_download(StorageBackend& host, const std::filesystem::path& download_dir,
                                             const std::filesystem::path& partial, const std::string& safe_name,
                                             std::int64_t unix_ms);

// "unsafe-file-name: \"..\"" with quotes, backslashes and control
// characters escaped by a backslash.
std::string unsafe_name_message(std::string_view offered);

}  // namespace pn::sessions
