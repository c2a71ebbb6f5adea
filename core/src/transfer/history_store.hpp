#pragma once
// The transfer history: one record per finished, failed, cancelled or
// declined transfer, in insertion order, persisted as transfer_history.json.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/record/record.hpp"
#include "ports/storage_backend.hpp"

namespace pn {

inline constexpr std::string_view kTransferHistoryFile = "transfer_history.json";
inline constexpr std::size_t kTransferHistoryCap = 500;

enum class TransferDirection : std::uint8_t { Send, Recv };
enum class EndedBy : std::uint8_t { Local, Peer };
enum class PathClass : std::uint8_t { LanDirect, ServerP2p, Relay, Mailbox };

struct TransferStatus {
  enum class Kind : std::uint8_t { Completed, Failed, Cancelled, Declined };
  Kind kind = Kind::Completed;
  EndedBy by = EndedBy::Local;  // for Cancelled and Declined
  friend bool operator==(const TransferStatus&, const TransferStatus&) = default;
};

struct TransferHistoryFile {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t bytes_done = 0;
  std::optional<std::string> saved_path;
  friend bool operator==(const TransferHistoryFile&, const TransferHistoryFile&) = default;
};

struct TransferHistoryRecord {
  std::string id;
  std::string peer_device_id;
  std::optional<std::string> peer_account_id;
  std::optional<std::string> peer_display_name;
  TransferDirection direction = TransferDirection::Recv;
  std::vector<TransferHistoryFile> files;
  std::uint64_t total_bytes = 0;
  TransferStatus status;
  std::int64_t started_at = 0;  // Unix seconds
  std::int64_t ended_at = 0;    // Unix seconds
  std::optional<std::string> failure_reason;
  std::optional<std::uint16_t> failure_code;
  std::optional<PathClass> path_class;
  std::optional<std::int64_t> seen_at;
  std::optional<std::string> message_text;
  friend bool operator==(const TransferHistoryRecord&, const TransferHistoryRecord&) = default;
};

struct TransferHistoryDoc {
  std::vector<TransferHistoryRecord> records;
  friend bool operator==(const TransferHistoryDoc&, const TransferHistoryDoc&) = default;
};

// The records behind "transfer history lock", shared by every writer.
struct TransferHistoryStore {
  Mutex<std::vector<TransferHistoryRecord>> records{"transfer history lock"};
  // Receives still running with files already landed: written to the file
  // after the records (what survives a killed process) but not listed.
  Mutex<std::map<std::string, TransferHistoryRecord>> unfinished{"transfer history unfinished lock"};
  // Held from the copy of the records to the rename of the file, so that
  // writes land in the order of their copies whoever makes them.
  Mutex<std::monostate> write_order{"transfer history write lock"};

  // Runs `change` on the records (true: they changed) and, when they did,
  // writes the whole store through `host`. The in-memory change stays when
  // the write fails; Io "write transfer history: {}".
  template <class F>
  Status change_and_write(StorageBackend& host, const std::filesystem::path& file, F&& change, bool& changed);
  // Keeps (or replaces) an unfinished receive's record and writes the file.
  Status keep_unfinished(StorageBackend& host, const std::filesystem::path& file, TransferHistoryRecord record);
  void drop_unfinished(const std::string& id);

 private:
  // The file's text: the records, then the unfinished ones they do not hold.
  // Under "transfer history lock".
  std::string file_text(const std::vector<TransferHistoryRecord>& list);
};

namespace transfer_history {
// {"records":[...]}: the content of transfer_history.json.
std::string write_json(const std::vector<TransferHistoryRecord>& records);
// Replaces the record with the same id in place, or appends it; an append to
// a store of kTransferHistoryCap or more evicts the record with the smallest
// ended_at (the first of equals), keeping the order of the rest.
void upsert(std::vector<TransferHistoryRecord>& records, TransferHistoryRecord record);
}  // namespace transfer_history

template <class F>
Status TransferHistoryStore::change_and_write(StorageBackend& host, const std::filesystem::path& file, F&& change,
                                              bool& changed) {
  auto order = write_order.lock();
  std::string text;
  {
    auto list = records.lock();
    changed = change(*list);
    if (!changed) return {};
    text = file_text(*list);
  }
  if (auto r = host.write_atomic(file, text); !r)
    return fail(ErrorKind::Io, "write transfer history: {}", r.error().message());
  return {};
}

}  // namespace pn

namespace pn::record {

template <>
struct Describe<TransferDirection> {
  static constexpr auto enumeration = make_enum<TransferDirection>(
      "TransferDirection", {{"send", TransferDirection::Send}, {"recv", TransferDirection::Recv}});
};
template <>
struct Describe<EndedBy> {
  static constexpr auto enumeration =
      make_enum<EndedBy>("EndedBy", {{"local", EndedBy::Local}, {"peer", EndedBy::Peer}});
};
template <>
struct Describe<PathClass> {
  static constexpr auto enumeration = make_enum<PathClass>(
      "PathClass", {{"lan-direct", PathClass::LanDirect},
                    {"server-p2p", PathClass::ServerP2p},
                    {"relay", PathClass::Relay},
                    {"mailbox", PathClass::Mailbox}});
};

// "completed", "failed", {"cancelled":{"by":P}}, {"declined":{"by":P}}.
template <>
struct Codec<TransferStatus> {
  static void write(Writer& w, const TransferStatus& s);
  static Decoded read(const Value& v, TransferStatus& out);
  static std::string expected() { return "enum TransferStatus"; }
};

template <>
struct Describe<TransferHistoryFile> {
  static constexpr auto record = make_record<TransferHistoryFile>(
      "TransferHistoryFile", required("name", &TransferHistoryFile::name), required("size", &TransferHistoryFile::size),
      required("bytes_done", &TransferHistoryFile::bytes_done),
      optional("saved_path", &TransferHistoryFile::saved_path));
};

template <>
struct Describe<TransferHistoryRecord> {
  using R = TransferHistoryRecord;
  static constexpr auto record = make_record<R>(
      "TransferHistoryRecord", required("id", &R::id), required("peer_device_id", &R::peer_device_id),
      optional("peer_account_id", &R::peer_account_id), optional("peer_display_name", &R::peer_display_name),
      required("direction", &R::direction), required("files", &R::files), required("total_bytes", &R::total_bytes),
      required("status", &R::status), required("started_at", &R::started_at), required("ended_at", &R::ended_at),
      optional("failure_reason", &R::failure_reason), optional("failure_code", &R::failure_code),
      optional("path_class", &R::path_class), optional("seen_at", &R::seen_at),
      optional("message_text", &R::message_text));
};

template <>
struct Describe<TransferHistoryDoc> {
  static constexpr auto record =
      make_record<TransferHistoryDoc>("TransferHistoryDoc", required("records", &TransferHistoryDoc::records));
};

}  // namespace pn::record
