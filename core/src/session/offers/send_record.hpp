#pragma once
// A send as one record of the transfer history, built from what the sending
// code knows when it ends, and the read receipt that stamps it seen.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "transfer/history_store.hpp"

namespace pn::offers {

inline constexpr std::string_view kHistoryTarget = "pn::svc::transfer_history";

struct SendRecordInput {
  std::string id;
  std::optional<std::string> peer_device_id;
  std::optional<std::string> peer_account_id;
  std::optional<std::string> peer_display_name;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // name, size
  std::size_t in_progress_index = 0;
  std::uint64_t in_progress_bytes = 0;
  std::int64_t started_at = 0;  // Unix seconds
  std::optional<PathClass> path_class;
  std::optional<std::string> message_text;
  std::optional<EndedBy> declined_by;
  std::optional<EndedBy> cancelled_by;
  std::optional<PnError> error;
};

// Where a peer's name comes from when the caller has none.
class PeerNames {
 public:
  virtual ~PeerNames() = default;
  virtual std::optional<std::string> friend_name(const std::string& account_id) = 0;
  virtual std::optional<std::string> own_device_name(const std::string& device_id) = 0;
  // The name of the first unified row of the device: present (maybe empty)
  // when a row matched.
  virtual std::optional<std::string> unified_name(const std::string& device_id) = 0;
};

// The error's text without its code marker, local paths left out of an Io
// error, its first line, at most 200 characters.
std::string failure_text(const PnError& error);

TransferHistoryRecord build_send_record(const SendRecordInput& in, PeerNames& names, std::int64_t now_s);

// What writes the history: the store, the file, the notice after a write.
struct HistoryWriter {
  std::shared_ptr<TransferHistoryStore> store;
  std::shared_ptr<StorageBackend> storage;
  std::filesystem::path file;
  std::function<void()> changed;
};

// Builds, upserts and writes the record; a failed write only logs.
void record_send_history(const HistoryWriter& writer, const SendRecordInput& in, PeerNames& names, const Clock& clock);

// A "transfer-seen" line from the authenticated `peer_device_id`: stamps the
// send record it names once. True when the record changed.
bool on_transfer_seen(const HistoryWriter& writer, const std::string& transfer_id, const std::string& peer_device_id,
                      const Clock& clock);

}  // namespace pn::offers
