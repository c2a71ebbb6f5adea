#include "session/mailbox/fetch_book.hpp"

#include <nlohmann/json.hpp>

#include "obs/log/log.hpp"

namespace pn::mailbox {

namespace {
constexpr std::string_view kPartsTarget = "pn::svc::mailbox";
}

std::filesystem::path part_path(const std::filesystem::path& dir, const std::string& item_id) {
  return dir / (item_id + ".pnpart");
}
std::filesystem::path assembled_path(const std::filesystem::path& dir, const std::string& item_id) {
  return dir / (item_id + ".pnassembled");
}

FetchBook::FetchBook(std::shared_ptr<StorageBackend> storage, std::filesystem::path file)
    : storage_(std::move(storage)), file_(std::move(file)) {}

std::optional<FetchBook::Answer> FetchBook::take_turn(const std::string& item_id) {
  auto turns = turns_.lock();
  if (auto it = turns->find(item_id); it != turns->end()) return it->second.answer;
  Turn t;
  t.answer = t.promise.get_future().share();
  turns->emplace(item_id, std::move(t));
  return std::nullopt;
}

void FetchBook::end_turn(const std::string& item_id, const Result<MailboxFetch>& answer) {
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

void FetchBook::load_locked(std::map<std::string, std::filesystem::path>& parts) {
  auto bytes = storage_->read(file_);
  if (!bytes) return;
  const auto doc = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!doc.is_object() || !doc.contains("parts") || !doc["parts"].is_object()) return;
  for (const auto& [item, dir] : doc["parts"].items())
    if (dir.is_string()) parts.emplace(item, dir.get<std::string>());
}

Status FetchBook::save(const std::map<std::string, std::filesystem::path>& parts) {
  nlohmann::json doc{{"parts", nlohmann::json::object()}};
  for (const auto& [item, dir] : parts) doc["parts"][item] = dir.string();
  if (auto w = storage_->write_atomic(file_, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); !w)
    return fail(ErrorKind::Io, "note mailbox part file: {}", w.error().message());
  return {};
}

Status FetchBook::note_part(const std::string& item_id, const std::filesystem::path& dir) {
  auto parts = parts_.lock();
  if (!*parts) load_locked(parts->emplace());
  auto& map = **parts;
  if (auto it = map.find(item_id); it != map.end() && it->second == dir) return {};
  map[item_id] = dir;
  return save(map);
}

std::optional<std::filesystem::path> FetchBook::part_dir(const std::string& item_id) {
  auto parts = parts_.lock();
  if (!*parts) load_locked(parts->emplace());
  auto it = (*parts)->find(item_id);
  if (it == (*parts)->end()) return std::nullopt;
  return it->second;
}

void FetchBook::drop_part(const std::string& item_id) {
  auto parts = parts_.lock();
  if (!*parts) load_locked(parts->emplace());
  auto& map = **parts;
  auto it = map.find(item_id);
  if (it == map.end()) return;
  std::error_code ignored;
  std::filesystem::remove(part_path(it->second, item_id), ignored);
  std::filesystem::remove(assembled_path(it->second, item_id), ignored);
  map.erase(it);
  if (auto s = save(map); !s)
    log::debug(kPartsTarget, {{"item", item_id}, {"error", s.error().display()}}, "mailbox part note not rewritten");
}

std::vector<std::string> FetchBook::noted_items() {
  auto parts = parts_.lock();
  if (!*parts) load_locked(parts->emplace());
  std::vector<std::string> out;
  for (const auto& [item, dir] : **parts) out.push_back(item);
  return out;
}

}  // namespace pn::mailbox
