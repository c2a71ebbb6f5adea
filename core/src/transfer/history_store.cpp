/*
 * Keeps the transfer history in memory and writes it out as one JSON text, together with the
 * receives still running. Locks are taken in the order write_order, records, unfinished; the text
 * is built under the records lock, but the file is written after that lock is released, with
 * write_order still held. The status codec at the end gives each outcome its JSON form and reads
 * it back.
 */
#include "transfer/history_store.hpp"

#include <algorithm>

namespace pn {

namespace transfer_history {
std::string write_json(const std::vector<TransferHistoryRecord>& records) {
  record::Writer w;
  w.begin_object();
  w.key("records");
  record::Codec<std::vector<TransferHistoryRecord>>::write(w, records);
  w.end_object();
  return w.take();
}
void upsert(std::vector<TransferHistoryRecord>& records, TransferHistoryRecord record) {
  for (auto& r : records) {
    if (r.id == record.id) {
      r = std::move(record);
      return;
    }
  }
  // Taken before the append. At 500 records the list grows to 501 and drops back to 500; a list
  // already longer keeps its length. The new record takes part in the search, so it is itself
  // evicted when its ended_at is the smallest.
  const bool full = records.size() >= kTransferHistoryCap;
  records.push_back(std::move(record));
  if (!full) return;
  auto oldest = records.begin();
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (it->ended_at < oldest->ended_at) oldest = it;
  }
  records.erase(oldest);
}

}  // namespace transfer_history

std::string TransferHistoryStore::file_text(const std::vector<TransferHistoryRecord>& list) {
  // Takes the unfinished lock itself, so a caller must not hold it.
  auto open = unfinished.lock();
  if (open->empty()) return transfer_history::write_json(list);
  std::vector<TransferHistoryRecord> all = list;
  for (const auto& [id, rec] : *open) {
    // A finished record wins over the unfinished one with the same id, so the file holds that id
    // once.
    const bool listed = std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.id == id; });
    if (!listed) all.push_back(rec);
  }
  return transfer_history::write_json(all);
}

Status TransferHistoryStore::keep_unfinished(StorageBackend& host, const std::filesystem::path& file,
                                             TransferHistoryRecord record) {
  auto order = write_order.lock();
  std::string text;
  {
    auto list = records.lock();
    // Copied first, because the record is moved away in the same call that needs its id as key.
    const std::string id = record.id;
    // The lock lives only for this statement, which lets file_text take it again on the next one.
    // If the write then fails, the record stays in the map and goes out with the next successful
    // write.
    unfinished.lock()->insert_or_assign(id, std::move(record));
    text = file_text(*list);
  }
  if (auto r = host.write_atomic(file, text); !r)
    return fail(ErrorKind::Io, "write transfer history: {}", r.error().message());
  return {};
}

// Changes memory only; the file keeps the record until the next write.
void TransferHistoryStore::drop_unfinished(const std::string& id) { unfinished.lock()->erase(id); }

namespace record {

namespace {
struct EndedByBody {
  EndedBy by = EndedBy::Local;
};
}  // namespace

template <>
struct Describe<EndedByBody> {
  static constexpr auto record = make_record<EndedByBody>("EndedBy", required("by", &EndedByBody::by));
};

void Codec<TransferStatus>::write(Writer& w, const TransferStatus& s) {
  using K = TransferStatus::Kind;
  switch (s.kind) {
    case K::Completed: w.string("completed"); return;
    case K::Failed: w.string("failed"); return;
    case K::Cancelled:
    case K::Declined:
      w.begin_object();
      w.key(s.kind == K::Cancelled ? "cancelled" : "declined");
      Codec<EndedByBody>::write(w, EndedByBody{s.by});
      w.end_object();
      return;
  }
}

Decoded Codec<TransferStatus>::read(const Value& v, TransferStatus& out) {
  using K = TransferStatus::Kind;
  static constexpr std::string_view kNames[] = {"completed", "failed", "cancelled", "declined"};
  if (v.kind == Kind::String) {
    if (v.text == "completed") {
      out = {K::Completed};
      return {};
    }
    if (v.text == "failed") {
      out = {K::Failed};
      return {};
    }
    return unknown_variant(v.text, kNames, v.at);
  }
  if (v.kind != Kind::Object) return invalid_type(v, expected());
  // Exactly one member, since its key picks the outcome: {"declined":{"by":"peer"}} gives Declined
  // with Peer.
  if (v.members.size() != 1) return invalid_value(v, "map with a single key");
  const Member& m = v.members.front();
  K kind;
  if (m.key == "cancelled")
    kind = K::Cancelled;
  else if (m.key == "declined")
    kind = K::Declined;
  else
    return unknown_variant(m.key, kNames, m.key_at);
  EndedByBody body;
  if (auto r = Codec<EndedByBody>::read(m.value, body); !r) return r;
  // Assigned only once the body has decoded, so a failed read leaves out untouched.
  out = {kind, body.by};
  return {};
}

}  // namespace record
}  // namespace pn
