// The mailbox item's fetch: its file placed first, its completion last.
#include "session/mailbox/fetch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "identity/manager.hpp"
#include "obs/log/log.hpp"
#include "services/sessions/receiver/receive_sink.hpp"
#include "session/mailbox/mailbox_service.hpp"
#include "session/roster/roster_service.hpp"
#include "session/settings/settings.hpp"
#include "transfer/download_names.hpp"
#include "transfer/mailbox_assemble.hpp"

namespace pn::mailbox {

namespace {

constexpr std::string_view kHistoryTarget = "pn::svc::transfer_history";

// One plain path component: no separator, not "", "." or "..".
bool plain_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::uint64_t file_length(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A fetch that already saved this item here, its file still there.
std::optional<TransferHistoryRecord> saved_before(settings::HistoryRecords& history, const std::string& item_id) {
  auto rec = history.find_history_record(item_id);
  if (!rec || rec->direction != TransferDirection::Recv || rec->path_class != PathClass::Mailbox ||
      rec->status.kind != TransferStatus::Kind::Completed || rec->files.empty() || !rec->files[0].saved_path)
    return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*rec->files[0].saved_path, ec)) return std::nullopt;
  return rec;
}

// The history of an item saved at its placement's name.
void write_history(const FetchParts& parts, const std::string& item_id, const Placement& placed) {
  TransferHistoryRecord record;
  record.id = item_id;
  record.peer_device_id = placed.from_device;
  record.peer_account_id = placed.from_account;
  auto own = parts.identity.keystore()->account_identity();
  if (own && placed.from_account == own->account_id) {
    std::string roster_name;
    if (!placed.from_device.empty())
      for (const auto& [id, n] : parts.roster.cert_ids())
        if (id == placed.from_device && !n.empty()) roster_name = n;
    record.peer_display_name = roster_name.empty() ? std::string("My device") : roster_name;
  } else {
    auto relation = parts.relations.account_relation(placed.from_account);
    if (relation.contact && !relation.contact->handle.empty()) record.peer_display_name = relation.contact->handle;
  }
  record.direction = TransferDirection::Recv;
  record.files.push_back(TransferHistoryFile{placed.filename, placed.size, placed.size, placed.saved_path.string()});
  record.total_bytes = placed.size;
  record.status = TransferStatus{};
  record.started_at = record.ended_at = parts.clock.unix_now_ms() / 1000;
  record.path_class = PathClass::Mailbox;
  if (auto written = parts.history.upsert_history_record(std::move(record)); !written)
    log::warn(kHistoryTarget, {{"error", written.error().display()}}, "persist mailbox recv history failed");
}

// Placements a killed fetch left: a file that reached its name gets the
// history it lacks (the item is then completed as one saved before); one
// that never moved is fetched again from its part file.
void settle_placements(const FetchParts& parts, FetchBook& book, const std::string& own_item) {
  for (const auto& item_id : book.placed_items()) {
    // Another fetch of this process placing its file right now: its own.
    if (item_id != own_item && book.under_way(item_id)) continue;
    auto placed = book.placement(item_id);
    if (!placed) continue;
    std::error_code ec;
    if (!std::filesystem::exists(placed->from, ec) && std::filesystem::is_regular_file(placed->saved_path, ec)) {
      if (!saved_before(parts.history, item_id)) {
        log::info(mailbox::kTarget, {{"item", item_id}}, "mailbox item was saved before a stop; writing its history");
        write_history(parts, item_id, *placed);
      }
      book.drop_part(item_id);
    }
    book.drop_placement(item_id);
  }
}

Result<MailboxFetch> fetch_once(const FetchParts& parts, FetchBook& book, const std::string& item_id,
                                const std::filesystem::path& download_dir) {
  settle_placements(parts, book, item_id);
  auto listed = parts.mailbox.list();
  if (!listed) return fail(listed.error());
  // Part files a killed fetch left for items the server no longer lists
  // (taken, declined, expired) can never be finished: gone.
  std::set<std::string> waiting;
  for (const auto& i : *listed) waiting.insert(i.item_id);
  for (const auto& noted : book.noted_items())
    if (!waiting.contains(noted)) book.drop_part(noted);

  const auto found = std::find_if(listed->begin(), listed->end(),
                                  [&](const server_api::MailboxItem& i) { return i.item_id == item_id; });
  if (found == listed->end()) return fail(ErrorKind::InvalidArgument, "mailbox item not found: {}", item_id);
  const server_api::MailboxItem item = *found;
  // The id names the scratch files below.
  if (!plain_component(item_id))
    return fail(ErrorKind::InvalidArgument, "mailbox item id is not a plain file name: {}", item_id);

  // Saved here before and still listed (the completion was lost, or the
  // server lists it again): completed now, never saved twice.
  if (auto rec = saved_before(parts.history, item_id)) {
    log::info(mailbox::kTarget, {{"item", item_id}}, "mailbox item already saved here; completing it again");
    if (auto c = parts.mailbox.complete(item.item_id, item.block_count); !c) return fail(c.error());
    return MailboxFetch{*rec->files[0].saved_path, rec->files[0].name, std::nullopt, std::nullopt};
  }

  const auto scratch = download_dir / (item_id + ".pndownload");
  const auto part = part_path(download_dir, item_id);
  const auto assembled = assembled_path(download_dir, item_id);
  // A part file a killed fetch left in another folder: taken along when it
  // can be, else removed; plaintext never stays behind.
  if (auto dir = book.part_dir(item_id); dir && *dir != download_dir) {
    std::error_code moved;
    std::filesystem::rename(part_path(*dir, item_id), part, moved);
    book.drop_part(item_id);
  }
  if (auto noted = book.note_part(item_id, download_dir); !noted)
    log::warn(mailbox::kTarget, {{"item", item_id}, {"error", noted.error().display()}},
              "mailbox part file not noted; a crash would leave it behind");
  // Every way out short of a saved file takes the decrypted bytes with it.
  auto cleanup = [&] { book.drop_part(item_id); };

  // The completion waits until the file sits at its final name.
  auto got = parts.mailbox.download(item, part, mailbox::Completion::Leave);
  if (!got) {
    cleanup();
    return fail(got.error());
  }

  std::filesystem::path finished = part;
  if (got->file_offset != 0) {
    auto joined = [&]() -> Status {
      if (!got->assembled_sha) return fail(ErrorKind::VerificationFailed, "mailbox remainder missing assembled SHA");
      const std::uint64_t have = file_length(scratch);
      if (have < got->file_offset)
        return fail(ErrorKind::InvalidArgument, "mailbox remainder needs a {}-byte live prefix, found {}",
                    got->file_offset, have);
      return mailbox::assemble_prefix_tail(scratch, got->file_offset, part, assembled, *got->assembled_sha);
    }();
    if (!joined) {
      cleanup();
      return fail(joined.error());
    }
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    finished = assembled;
  }

  // Never over a file the user has: the first free "name (n).ext", a name
  // too long for the file system shortened first. The name is noted before
  // the move, so a fetch killed after it finishes from the note.
  const std::string name = transfer::safe_file_name(got->filename).value_or(item_id);
  const std::int64_t now_ms = parts.clock.unix_now_ms();
  Placement placement{transfer::unique_download_path(parts.storage, download_dir, name, now_ms), finished,
                      got->filename, item.from_account, got->from_device.value_or(""),
                      static_cast<std::uint64_t>(std::max<std::int64_t>(item.size_bytes, 0))};
  if (auto noted = book.note_placement(item_id, placement); !noted)
    log::warn(mailbox::kTarget, {{"item", item_id}, {"error", noted.error().display()}},
              "mailbox placement not noted; a crash before its history would save it twice");
  auto placed = sessions::place_download_from(parts.storage, download_dir, finished, name, placement.saved_path,
                                              now_ms);
  if (!placed) {
    // Nothing of the item stays in the folder; it is still listed, and the
    // next fetch downloads it again.
    book.drop_placement(item_id);
    cleanup();
    return fail(ErrorKind::Io, "place mailbox file: {}", placed.error().message());
  }
  if (*placed != placement.saved_path) {
    placement.saved_path = *placed;
    (void)book.note_placement(item_id, placement);
  }
  book.drop_part(item_id);
  if (got->file_offset != 0) {
    // The live prefix is in the saved file now.
    std::error_code ignored;
    std::filesystem::remove(scratch, ignored);
  }

  write_history(parts, item_id, placement);
  book.drop_placement(item_id);

  // The last request: the server drops the item only once it is saved here.
  // A completion that fails leaves it listed; the file is the user's all
  // the same, and the next fetch completes it without saving it again.
  if (auto c = parts.mailbox.complete(item.item_id, item.block_count); !c)
    log::warn(mailbox::kTarget, {{"item", item_id}, {"error", c.error().display()}},
              "mailbox item saved but not completed; it stays listed until the next fetch completes it");
  return MailboxFetch{*placed, got->filename, got->group_id, got->group_name};
}

}  // namespace

Result<MailboxFetch> fetch_item(const FetchParts& parts, const std::string& item_id,
                                const std::filesystem::path& download_dir) {
  FetchBook& book = parts.mailbox.fetch_book();
  // A fetch of the same item under way: its answer is this one's.
  if (auto running = book.take_turn(item_id)) return running->get();
  Result<MailboxFetch> answer = fetch_once(parts, book, item_id, download_dir);
  book.end_turn(item_id, answer);
  return answer;
}

}  // namespace pn::mailbox
