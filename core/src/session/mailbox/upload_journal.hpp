#pragma once
// The mailbox uploads under way, on disk, so that one a killed or cut-off
// process left behind goes on later instead of lying dead on the server
// (the server has no way to drop an unfinished item, and it counts against
// the sender's pending quota until it expires). Each item has a record,
// "<item id>.json" (small, rewritten as its blocks are acknowledged), and
// its block 0, "<item id>.b0", in the journal's folder; the envelope key and
// ids are sealed under a key derived from this device's local secret.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "ports/storage_backend.hpp"
#include "transfer/mailbox.hpp"

namespace pn::mailbox {

inline constexpr std::string_view kJournalDir = "mailbox_uploads";

// Who hears of an upload, and what the history says of it.
struct UploadTag {
  std::string transfer_id;  // what the listener knows the send by
  std::string file_id;      // 32 lowercase hex, or empty
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string peer_account;
  std::string peer_device;
  std::int64_t started_at = 0;  // Unix seconds
};

struct JournalEntry {
  std::string item_id;
  std::string to_account;
  std::string to_device;
  std::int64_t expires_at = 0;
  EnvelopeRecord envelope;
  std::uint32_t acked = 0;  // blocks the server acknowledged, at least
  UploadTag tag;
};

class UploadJournal {
 public:
  UploadJournal(std::shared_ptr<StorageBackend> storage, std::filesystem::path dir);

  // The record written before the first block goes out: Io "write mailbox
  // upload journal: {}".
  Status add(const JournalEntry& entry, std::span<const std::uint8_t, 32> local_secret);
  // How far the server acknowledged; best-effort (a lost update only
  // resends blocks).
  void set_acked(const std::string& item_id, std::uint32_t acked);
  void remove(const std::string& item_id);
  // The records on disk, each opened with the local secret; one that does
  // not read is dropped with a warning.
  std::vector<JournalEntry> load(std::span<const std::uint8_t, 32> local_secret);

  // Whether the item's upload runs in this process; `claim` takes it (false
  // when it already runs), `release` gives it back.
  bool claim(const std::string& item_id);
  void release(const std::string& item_id);

 private:
  Status write_record(const std::string& item_id, const std::string& text);
  std::filesystem::path path_of(const std::string& item_id, std::string_view ext) const;

  const std::shared_ptr<StorageBackend> storage_;
  const std::filesystem::path dir_;
  // Each record's text less its acknowledged count, to rewrite it.
  Mutex<std::map<std::string, std::string>> records_{"mailbox journal lock"};
  Mutex<std::set<std::string>> running_{"mailbox uploads running lock"};
};

}  // namespace pn::mailbox
