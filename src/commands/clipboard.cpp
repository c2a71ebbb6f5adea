/*
 * Serves the page's clipboard commands: the listener and watcher, the consent to sync copied
 * files, the history, and saving a clip's files to a folder. The first registration loads the
 * consent and installs the watcher; later ones only swap the listener. The consent is a marker
 * file plus a flag in memory, and a change goes to the file first. Work that may wait, such as a
 * dialog, the clipboard's owner or another device, runs offloaded, while history queries and edits
 * go straight to the core.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "clipboard/core_clip_source.hpp"
#include "clipboard/desktop_listener.hpp"
#include "clipboard/focus.hpp"
#include "clipboard/watcher.hpp"
#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "domain/clipboard_error.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/local.hpp"
#include "shell/clipboard/promise_plan.hpp"

namespace pn::desktop::commands {

namespace {

// The user's consent to sync copied files whatever the focus: present with
// these nine bytes while it is given.
constexpr std::string_view kAutoSyncMarker = "clipboard-files-auto-sync";
constexpr std::string_view kAutoSyncAccepted = "accepted\n";
// How long clipboard_read_text waits for the clipboard's owner.
constexpr std::chrono::milliseconds kReadTextLimit{1000};

Outcome register_clipboard_listener(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  // The listener gets a weak pointer because the core is handed the listener: two strong
  // references would keep both alive for good.
  auto listener = std::make_shared<ClipboardListener>(c.app, std::weak_ptr<CoreSession>(core));
  core->clipboard->set_listener(listener);
  {
    // The test and the swap happen under one lock, so two registrations at once cannot both take
    // themselves for the first. The block ends before the watcher is installed, which therefore
    // runs without the lock.
    auto slot = state->clipboard_listener.lock();
    const bool again = *slot != nullptr;
    *slot = std::move(listener);
    // A page reload swaps the listener and keeps the watcher.
    if (again) return Json(nullptr);
  }
  const std::optional<std::filesystem::path> dir = *state->app_dir.lock();
  // Without an app directory there is no marker to look for, and the consent flag keeps its
  // present value.
  if (dir) {
    std::error_code ec;
    (void)std::filesystem::symlink_status(*dir / kAutoSyncMarker, ec);
    // Only the marker's presence counts, not its text. Any error means no consent, whether the
    // marker is missing or its status cannot be read.
    clipboard::set_files_auto_sync(!ec);
  }
  clipboard::install_watcher(c.app, dir, core);
  return Json(nullptr);
}

// Answers from the flag in memory, which registration loads and the setter below updates; the
// marker is not read here.
Outcome clipboard_files_auto_sync(CommandCtx&) { return Json(clipboard::files_auto_sync()); }

Outcome clipboard_set_files_auto_sync(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(enabled, c.args().required<bool>("enabled"));
  const std::optional<std::filesystem::path> dir = *state->app_dir.lock();
  if (!dir) return reject(ErrorKind::Internal, "core not initialised");
  const std::filesystem::path marker = *dir / kAutoSyncMarker;
  if (enabled) {
    // O_NOFOLLOW makes the open fail if the marker's name is a symbolic link, so the write cannot
    // land in another file. O_CLOEXEC keeps the descriptor out of programs started meanwhile, and
    // 0600 gives a newly made marker to this user alone.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0;
    // Saved at once, since a later call may change errno before the message is built.
    const int open_errno = errno;
    if (ok) {
      // A short write is a failure too: 4 of the 9 bytes written makes ok false.
      ok = ::write(fd, kAutoSyncAccepted.data(), kAutoSyncAccepted.size()) ==
           static_cast<ssize_t>(kAutoSyncAccepted.size());
      // Taken before the close, which may set errno itself.
      const int write_errno = errno;
      ::close(fd);
      if (!ok) return reject(ErrorKind::Io, fmt::format("persist clipboard consent: {}", std::strerror(write_errno)));
    } else {
      return reject(ErrorKind::Io, fmt::format("persist clipboard consent: {}", std::strerror(open_errno)));
    }
  } else if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    // A marker that is already absent does not come here, so withdrawing the consent twice
    // succeeds.
    return reject(ErrorKind::Io, fmt::format("persist clipboard consent: {}", std::strerror(errno)));
  }
  // Reached only when the marker step went through, so a reported failure leaves the running
  // program's consent as it was.
  clipboard::set_files_auto_sync(enabled);
  return Json(nullptr);
}

// Texts the page copies (a share password, recovery words) go on the
// clipboard owned by this program, so they are never published. Without a
// clipboard nothing was copied, and the page must not say it was.
Outcome clipboard_copy_text(CommandCtx& c) {
  // The state is not used, only required: without it the command is refused before its arguments
  // are read.
  if (auto st = core_state(c); !st) return reject(std::move(st.error()));
  PN_TRY(text, c.args().required<std::string>("text"));
  if (!clipboard::set_text(text)) return reject(ErrorKind::Io, "copy text: no system clipboard to put it on");
  return Json(nullptr);
}

asio::awaitable<Outcome> clipboard_read_text(CommandCtx c) {
  if (auto st = core_state(c); !st) co_return reject(std::move(st.error()));
  // Offloaded because the clipboard's owner is another program that may take up to the full limit
  // of 1000 ms to answer. No core is needed, so the body is not wrapped in over_core.
  std::function<std::string()> body = [] { return clipboard::read_text(kReadTextLimit); };
  auto text = co_await run_offloaded(std::move(body));
  if (!text) co_return reject(text.error());
  co_return Json(std::move(*text));
}

Outcome clipboard_is_enabled(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  return Json(core->clipboard->is_enabled());
}

asio::awaitable<Outcome> clipboard_set_enabled(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(enabled, c.args().required<bool>("enabled"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(
      std::move(core), [enabled](const CoreHandle& core) { return core->clipboard_sync().set_enabled(enabled); });
  co_return co_await run_offloaded_null(std::move(body), Offload::Local);
}

Outcome clipboard_history(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  return Json(core->clipboard->history_json());
}

Outcome clipboard_history_text(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(key, c.args().required<std::string>("key"));
  PN_TRY(core, state->core());
  auto text = core->clipboard->history_entry(key);
  // An entry that gives no text is reported as a clipboard error that carries the key, rather than
  // as an empty string.
  if (!text) return reject(PnError::from_clipboard(ClipboardError::of(ClipboardError::Kind::NoStreamableClip, key)));
  return Json(std::move(*text));
}

Outcome clipboard_history_set_pinned(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  const Args args = c.args();
  PN_TRY(key, args.required<std::string>("key"));
  PN_TRY(pinned, args.required<bool>("pinned"));
  PN_TRY(core, state->core());
  if (auto r = core->clipboard->set_pinned(key, pinned); !r) return reject(r.error());
  return Json(nullptr);
}

Outcome clipboard_history_delete(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(key, c.args().required<std::string>("key"));
  PN_TRY(core, state->core());
  if (auto r = core->clipboard->delete_entry(key); !r) return reject(r.error());
  return Json(nullptr);
}

asio::awaitable<Outcome> clipboard_copy_entry_to_device(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  // Args only points at the payload, so both values are copied out as strings here, before the
  // coroutine suspends.
  const Args args = c.args();
  PN_CO_TRY(key, args.required<std::string>("key"));
  PN_CO_TRY(device, args.required<std::string>("deviceId"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [key, device](const CoreHandle& core) {
    return core->clipboard_sync().copy_entry_to_device(key, device);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

using SaveResult = std::expected<Json, DesktopError>;

// The folder the user picks, then the clip's files fetched into it as they
// arrive. Nothing is ever overwritten: an existing name fails the save.
SaveResult save_pick(AppHandle& app, const std::string& key, clipboard::ClipSource& source) {
  // Blocks until the user answers, which is why this function runs offloaded.
  auto picked = app.pick_folder_blocking();
  // A cancelled dialog answers null, which the page can tell from the folder path of a finished
  // save.
  if (!picked) return Json(nullptr);
  if (!picked->unusable.empty())
    return std::unexpected(DesktopError::make(ErrorKind::InvalidArgument, "that folder is not usable: " + picked->unusable));
  std::error_code ec;
  // Resolves links and fails if the path does not exist. The check, the writes and the answer then
  // all use the same resolved path.
  const std::filesystem::path folder = std::filesystem::canonical(picked->path, ec);
  if (ec)
    return std::unexpected(DesktopError::make(ErrorKind::InvalidArgument, "that folder is not available: " + ec.message()));
  if (!std::filesystem::is_directory(folder, ec))
    return std::unexpected(DesktopError::make(ErrorKind::InvalidArgument, folder.string() + " is not a folder"));
  // The plan is made from the file list before anything is fetched, so a clip with nothing to
  // write ends here without starting a transfer.
  auto files = source.file_list(key);
  if (!files) return std::unexpected(DesktopError::from_pn_error(files.error()));
  const auto plan = clipboard::promise_plan::build_promise_plan(*files);
  if (plan.empty())
    return std::unexpected(DesktopError::make(ErrorKind::InvalidArgument, "nothing in that clipboard item was safe to write"));
  // Must come before the plan is written, because the writer reads the clip's bytes through
  // read_at as they arrive.
  if (auto fetch = source.clipboard_fetch(key); !fetch) return std::unexpected(DesktopError::from_pn_error(fetch.error()));
  auto written = clipboard::promise_plan::write_promise_plan(
      folder, plan,
      [&](std::string_view path, std::uint64_t offset, std::span<std::uint8_t> buf)
          -> std::expected<std::size_t, std::string> {
        // The plan writer asks for a piece by path and offset and takes errors as plain text, so a
        // failed read is turned into its display text and ends up as the Io error below.
        auto n = source.read_at(key, path, offset, buf);
        if (!n) return std::unexpected(n.error().display());
        return *n;
      });
  if (!written) return std::unexpected(DesktopError::make(ErrorKind::Io, written.error()));
  // The resolved folder, not the picked one: a picked link /home/u/out that leads to /mnt/disk/out
  // answers /mnt/disk/out.
  return Json(folder.string());
}

asio::awaitable<Outcome> clipboard_save_pick(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(key, c.args().required<std::string>("key"));
  PN_CO_TRY(core, state->core());
  std::shared_ptr<AppHandle> app = c.app;
  // The source holds the core weakly, so an open dialog or a long transfer does not keep the
  // session alive.
  auto source = std::make_shared<clipboard::CoreClipSource>(std::weak_ptr<CoreSession>(core));
  // Drops this coroutine's own strong reference; kept in the frame, it would hold the session
  // until the save ended and defeat the weak pointer above.
  core.reset();
  std::function<SaveResult()> body = [app, key, source] { return save_pick(*app, key, *source); };
  auto saved = co_await run_offloaded(std::move(body));
  if (!saved) co_return reject(saved.error());
  // The outer result is the offloading and the inner one the save, whose value is either the
  // folder's path or null for a cancelled dialog.
  if (!*saved) co_return reject(std::move(saved->error()));
  co_return std::move(**saved);
}

}  // namespace

std::span<const CommandRow> clipboard_commands() {
  // Each row fills either sync or async, and it must match the handler: a plain function returning
  // an Outcome, or a coroutine that takes its context by value.
  static const CommandRow rows[] = {
      {.name = "register_clipboard_listener", .sync = register_clipboard_listener},
      {.name = "clipboard_set_enabled", .async = clipboard_set_enabled},
      {.name = "clipboard_is_enabled", .sync = clipboard_is_enabled},
      {.name = "clipboard_files_auto_sync", .sync = clipboard_files_auto_sync},
      {.name = "clipboard_set_files_auto_sync", .sync = clipboard_set_files_auto_sync},
      {.name = "clipboard_history", .sync = clipboard_history},
      {.name = "clipboard_history_text", .sync = clipboard_history_text},
      {.name = "clipboard_history_set_pinned", .sync = clipboard_history_set_pinned},
      {.name = "clipboard_history_delete", .sync = clipboard_history_delete},
      {.name = "clipboard_copy_entry_to_device", .async = clipboard_copy_entry_to_device},
      {.name = "clipboard_save_pick", .async = clipboard_save_pick},
      {.name = "clipboard_copy_text", .sync = clipboard_copy_text},
      {.name = "clipboard_read_text", .async = clipboard_read_text},
  };
  return rows;
}

}  // namespace pn::desktop::commands
