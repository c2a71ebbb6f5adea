/*
 * Keeps the bookkeeping that mailbox fetches share, in two independent halves with a lock each.
 * The turns live in memory only and let one caller run an item's fetch while later callers wait on
 * its shared future. The notes of part files and placements are loaded from a JSON file on first
 * use, and every change rewrites that file whole. A fetch notes a part before downloading and a
 * placement before moving the file, and drops each note when that step is settled, so what remains
 * after a stop tells the next fetch what to finish or remove.
 */
#include "session/mailbox/fetch_book.hpp"

#include <nlohmann/json.hpp>

#include "obs/log/log.hpp"

namespace pn::mailbox {

namespace {
constexpr std::string_view kPartsTarget = "pn::svc::mailbox";
}

// The id is joined as it stands, so it must be a plain path component: one starting with a slash
// would replace the folder. `fetch_once` checks this before it notes a part. Id "a1" in /d gives
// /d/a1.pnpart.
std::filesystem::path part_path(const std::filesystem::path& dir, const std::string& item_id) {
  return dir / (item_id + ".pnpart");
}
std::filesystem::path assembled_path(const std::filesystem::path& dir, const std::string& item_id) {
  return dir / (item_id + ".pnassembled");
}

FetchBook::FetchBook(std::shared_ptr<StorageBackend> storage, std::filesystem::path file)
    : storage_(std::move(storage)), file_(std::move(file)) {}

// Lookup and insertion happen under one lock, so two callers can't both get the turn. A caller
// that gets nullopt must reach `end_turn`, or those waiting on the future stay blocked.
std::optional<FetchBook::Answer> FetchBook::take_turn(const std::string& item_id) {
  auto turns = turns_.lock();
  if (auto it = turns->find(item_id); it != turns->end()) return it->second.answer;
  Turn t;
  t.answer = t.promise.get_future().share();
  turns->emplace(item_id, std::move(t));
  return std::nullopt;
}

bool FetchBook::under_way(const std::string& item_id) { return turns_.lock()->contains(item_id); }

void FetchBook::end_turn(const std::string& item_id, const Result<MailboxFetch>& answer) {
  // The turn leaves the map under the lock, but its promise is fulfilled after the lock is
  // released, so woken waiters don't contend for it. Waiters hold their own copies of the shared
  // future, which outlive the turn. A call arriving after the erase starts a new fetch.
  std::optional<Turn> t;
  {
    auto turns = turns_.lock();
    auto it = turns->find(item_id);
    if (it == turns->end()) return;
    t = std::move(it->second);
    turns->erase(it);
  }
  t->promise.set_value(answer);
}

// The argument is the content of `parts_`, so the caller must hold that lock for as long as it
// uses the returned reference.
FetchBook::Notes& FetchBook::loaded_locked(std::optional<Notes>& notes) {
  if (notes) return *notes;
  // Filled before the read: a missing or unreadable file leaves empty notes, and later calls don't
  // read it again.
  Notes& out = notes.emplace();
  auto bytes = storage_->read(file_);
  if (!bytes) return out;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // counts as no notes.
  const auto doc = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!doc.is_object()) return out;
  if (doc.contains("parts") && doc["parts"].is_object())
    for (const auto& [item, dir] : doc["parts"].items())
      if (dir.is_string()) out.parts.emplace(item, dir.get<std::string>());
  if (doc.contains("placed") && doc["placed"].is_object())
    for (const auto& [item, p] : doc["placed"].items()) {
      if (!p.is_object()) continue;
      // A missing key or one of another type reads as "", so one odd field doesn't fail the load.
      // A size of 12 is kept; -1 or 1.5 becomes 0.
      auto text = [&](const char* key) { return p.contains(key) && p[key].is_string() ? p[key].get<std::string>() : ""; };
      Placement one{text("saved_path"), text("from"), text("filename"), text("from_account"), text("from_device"),
                    p.contains("size") && p["size"].is_number_unsigned() ? p["size"].get<std::uint64_t>() : 0};
      // Without both paths a placement can't be settled, so such an entry is left out.
      if (!one.saved_path.empty() && !one.from.empty()) out.placed.emplace(item, std::move(one));
    }
  return out;
}

// Callers hold the `parts_` lock, since the notes are passed by reference. `what` becomes the
// prefix of the error text.
Status FetchBook::save(const Notes& notes, std::string_view what) {
  nlohmann::json doc{{"parts", nlohmann::json::object()}};
  for (const auto& [item, dir] : notes.parts) doc["parts"][item] = dir.string();
  if (!notes.placed.empty()) {
    doc["placed"] = nlohmann::json::object();
    for (const auto& [item, p] : notes.placed)
      doc["placed"][item] = {{"saved_path", p.saved_path.string()}, {"from", p.from.string()},
                             {"filename", p.filename},          {"from_account", p.from_account},
                             {"from_device", p.from_device},    {"size", p.size}};
  }
  // The replace handler matters because paths and names may hold bytes that are not UTF-8, on
  // which the default `dump` throws.
  if (auto w = storage_->write_atomic(file_, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); !w)
    return fail(ErrorKind::Io, "{}: {}", what, w.error().message());
  return {};
}

Status FetchBook::note_part(const std::string& item_id, const std::filesystem::path& dir) {
  auto notes = parts_.lock();
  auto& book = loaded_locked(*notes);
  // The same folder noted again costs no write. A different folder overwrites the note, as an item
  // has just one, so `fetch_once` first moves or drops what the old folder holds.
  if (auto it = book.parts.find(item_id); it != book.parts.end() && it->second == dir) return {};
  book.parts[item_id] = dir;
  return save(book, "note mailbox part file");
}

std::optional<std::filesystem::path> FetchBook::part_dir(const std::string& item_id) {
  auto notes = parts_.lock();
  auto& book = loaded_locked(*notes);
  auto it = book.parts.find(item_id);
  if (it == book.parts.end()) return std::nullopt;
  return it->second;
}

// Works on the folder noted, not on one the caller names; for an item without a note it touches no
// file.
void FetchBook::drop_part(const std::string& item_id) {
  auto notes = parts_.lock();
  auto& book = loaded_locked(*notes);
  auto it = book.parts.find(item_id);
  if (it == book.parts.end()) return;
  // Files go before the note: a stop in between leaves the note, and a later fetch tries the
  // removal again. A file already moved or never made is no error here.
  std::error_code ignored;
  std::filesystem::remove(part_path(it->second, item_id), ignored);
  std::filesystem::remove(assembled_path(it->second, item_id), ignored);
  book.parts.erase(it);
  if (auto s = save(book, "note mailbox part file"); !s)
    log::debug(kPartsTarget, {{"item", item_id}, {"error", s.error().display()}}, "mailbox part note not rewritten");
}

// Returns a copy, so the caller can call `drop_part` while it walks the list.
std::vector<std::string> FetchBook::noted_items() {
  auto notes = parts_.lock();
  std::vector<std::string> out;
  for (const auto& [item, dir] : loaded_locked(*notes).parts) out.push_back(item);
  return out;
}

Status FetchBook::note_placement(const std::string& item_id, const Placement& placement) {
  auto notes = parts_.lock();
  auto& book = loaded_locked(*notes);
  // Overwrites an earlier note, which `fetch_once` relies on when the file ends up under another
  // name than the one first noted.
  book.placed[item_id] = placement;
  return save(book, "note mailbox placement");
}

std::optional<Placement> FetchBook::placement(const std::string& item_id) {
  auto notes = parts_.lock();
  auto& book = loaded_locked(*notes);
  auto it = book.placed.find(item_id);
  if (it == book.placed.end()) return std::nullopt;
  return it->second;
}

void FetchBook::drop_placement(const std::string& item_id) {
  auto notes = parts_.lock();
  auto& book = loaded_locked(*notes);
  // Nothing noted means nothing to rewrite, so a repeated drop costs no write.
  if (book.placed.erase(item_id) == 0) return;
  if (auto s = save(book, "note mailbox placement"); !s)
    log::debug(kPartsTarget, {{"item", item_id}, {"error", s.error().display()}}, "mailbox placement note not rewritten");
}

std::vector<std::string> FetchBook::placed_items() {
  auto notes = parts_.lock();
  std::vector<std::string> out;
  for (const auto& [item, p] : loaded_locked(*notes).placed) out.push_back(item);
  return out;
}

}  // namespace pn::mailbox
