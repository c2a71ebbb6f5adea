/*
 * Answers the page's file commands: describing a file, the download directory, opening or
 * revealing a saved file, and staging text. Most handlers first collect the state and arguments,
 * then pack the blocking work into a std::function that owns copies of its inputs and await it
 * through run_offloaded. The result has two layers, the outer for the offloading itself and the
 * inner for the work, and both must be tested before the value is used. Path rules come from
 * file_rules, so opening, revealing and the existence check agree on what lies inside the folder.
 */
#include <filesystem>

#include "commands/families.hpp"
#include "commands/file_rules.hpp"
#include "commands/launch.hpp"
#include "commands/offload.hpp"
#include "domain/files/file_meta.hpp"
#include "domain/record/text.hpp"
#include "events/file_meta.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/local.hpp"

namespace pn::desktop::commands {

namespace {

// Works before new_core: describing a file needs no session. An empty file
// is described (one block of no bytes), so it can be sent like any other.
asio::awaitable<Outcome> read_file_meta(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(local_path, c.args().required<std::string>("localPath"));
  PN_CO_TRY(block_size, c.args().required<std::uint32_t>("blockSize"));
  // The inputs are captured by value, so the body does not refer to this coroutine's locals while
  // it runs elsewhere.
  std::function<Result<pn::FileMeta>()> body = [cache = state->described, local_path, block_size] {
    return cache->describe(std::filesystem::path(local_path), block_size, crypto::os_random(),
                           file_meta::EmptyFile::Describe);
  };
  auto offloaded = run_offloaded(std::move(body));
  auto ran = co_await std::move(offloaded);
  if (!ran) co_return reject(ran.error());
  // The inner failure is a core error here, so this reject goes through from_pn_error and keeps
  // its error code, if it has one.
  if (!*ran) co_return reject(ran->error());
  co_return file_meta_json(std::move(**ran));
}

Outcome get_download_dir(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  // A name that is not UTF-8 shows with replacement characters.
  return Json(record::replace_invalid_utf8(core->settings().download_dir().first.string()));
}

asio::awaitable<Outcome> set_download_dir(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(path, c.args().required<std::string>("path"));
  PN_CO_TRY(core, state->core());
  // The setting is a pair, and set_download_dir writes both halves. The second is read back inside
  // the body and passed on unchanged, so this command alters the path alone.
  std::function<Status()> body = over_core(std::move(core), [path](const CoreHandle& core) {
    return core->settings().set_download_dir(std::filesystem::path(path), core->settings().download_dir().second);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

// The open core's download directory, or the empty path before new_core.
std::filesystem::path download_dir_of(CoreState& state) {
  // The lock is held until the path has been copied out. Callers get a plain value and need no
  // session afterwards.
  auto session = state.session.lock();
  return *session ? (*session)->settings().download_dir().first : std::filesystem::path();
}

asio::awaitable<Outcome> saved_file_exists(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(path, c.args().required<std::string>("path"));
  // The directory is read now, before the work is offloaded. Before new_core it is empty, which
  // resolve_inside_download_dir refuses, so the answer is false and not an error.
  std::function<bool()> body = [path, dir = download_dir_of(*state)] {
    // Every failure reads as false: a missing file, a path outside the folder or an unavailable
    // folder. The download folder itself gives true.
    return files::resolve_inside_download_dir(path, dir).has_value();
  };
  auto ran = co_await run_offloaded(std::move(body), Offload::Local);
  if (!ran) co_return reject(ran.error());
  co_return Json(*ran);
}

asio::awaitable<Outcome> open_path(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(path, c.args().required<std::string>("path"));
  // The lambda spells out its return type because it returns both std::unexpected and {}, from
  // which none could be deduced.
  std::function<std::expected<void, DesktopError>()> body =
      [path, dir = download_dir_of(*state)]() -> std::expected<void, DesktopError> {
    auto canonical = files::resolve_inside_download_dir(path, dir);
    if (!canonical) return std::unexpected(canonical.error());
    // Checks the canonical path, not the one the page sent, so a link called "photo.png" that
    // leads to "tool.sh" is refused by its target's name. The launcher is given that same
    // canonical path.
    if (auto refused = files::refuse_runnable(*canonical)) return std::unexpected(*refused);
    if (auto r = launch::open_with_default(canonical->string()); !r)
      return std::unexpected(DesktopError::make(ErrorKind::Io, "open failed: " + r.error()));
    return {};
  };
  auto ran = co_await run_offloaded(std::move(body), Offload::Local);
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return Json(nullptr);
}

asio::awaitable<Outcome> reveal_in_folder(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(path, c.args().required<std::string>("path"));
  std::function<std::expected<void, DesktopError>()> body =
      [path, dir = download_dir_of(*state)]() -> std::expected<void, DesktopError> {
    // The folder rule applies here as in open_path, but the runnable rule does not: a refused
    // program's message sends the user to this very command.
    auto canonical = files::resolve_inside_download_dir(path, dir);
    if (!canonical) return std::unexpected(canonical.error());
    if (auto r = launch::reveal(*canonical); !r)
      return std::unexpected(DesktopError::make(ErrorKind::Io, "open failed: " + r.error()));
    return {};
  };
  auto ran = co_await run_offloaded(std::move(body));
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return Json(nullptr);
}

asio::awaitable<Outcome> stage_text(CommandCtx c) {
  PN_CO_TRY(text, c.args().required<std::string>("text"));
  // Refused before any folder is made. Only a text of no bytes is empty; a single space is staged.
  if (text.empty()) co_return reject(ErrorKind::InvalidArgument, "nothing to send");
  std::function<std::expected<std::string, DesktopError>()> body = [text = std::move(text)] {
    // The qualifier picks the function in file_rules, not this command of the same name. It takes
    // a view, which stays valid because the body owns the text.
    return files::stage_text(text);
  };
  auto ran = co_await run_offloaded(std::move(body), Offload::Local);
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return Json(std::move(**ran));
}

}  // namespace

std::span<const CommandRow> files_commands() {
  // Static, because the returned span only points at the rows and must outlive this call.
  static const CommandRow rows[] = {
      {.name = "read_file_meta", .async = read_file_meta},
      {.name = "get_download_dir", .sync = get_download_dir},
      {.name = "set_download_dir", .async = set_download_dir},
      {.name = "saved_file_exists", .async = saved_file_exists},
      {.name = "open_path", .async = open_path},
      {.name = "reveal_in_folder", .async = reveal_in_folder},
      {.name = "stage_text", .async = stage_text},
  };
  return rows;
}

}  // namespace pn::desktop::commands
