#include "shell/clipboard/paste_into.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::desktop::clipboard::paste_into {
namespace {

constexpr std::string_view kThread = "pn-clipboard-paste";

std::string items(std::size_t n) { return fmt::format("{} item{}", n, n == 1 ? "" : "s"); }

struct HeldCopy {
  std::string clip_id;
  std::weak_ptr<ClipSource> session;
  std::shared_ptr<ClipFailureReporter> reporter;

  void report(std::string_view code) const {
    if (reporter) reporter->report(code);
  }
};

// The paste's steps; a refusal text, or nothing on success. `shown` tells
// whether the confirmation has been on screen (it clears the busy flag).
std::optional<std::string> paste(PasteContext& ctx, const std::string& folder, bool& shown) {
  HeldCopy held;
  {
    auto slot = ctx.held.lock();
    if (!slot->has_value()) return "pellun is not holding any copied files";
    held = {(*slot)->clip_id, (*slot)->session, (*slot)->reporter};
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return fmt::format("{} is not a folder", folder);
  auto session = held.session.lock();
  if (!session) return "pellun is not running";

  auto files = session->file_list(held.clip_id);
  if (!files) {
    held.report("clip-expired");
    return fmt::format("that clipboard item is gone ({})", files.error().display());
  }
  const promise_plan::PromisePlan plan = promise_plan::build_promise_plan(*files);
  if (plan.empty()) {
    held.report("clip-paste-failed");
    return std::string("nothing in that clipboard item was safe to write");
  }
  session.reset();  // the confirmation may stay open for long: hold no strong handle meanwhile

  shown = true;
  const bool ok = ctx.confirm && ctx.confirm("pellun", confirm_text(plan.size(), folder));
  ctx.busy.store(false);
  if (!ok) {
    pn::log::info(log_targets::desktop_clipboard, "paste of {} into {} cancelled at the confirmation — no fetch",
                  items(plan.size()), folder);
    return std::string("the paste was cancelled");
  }

  session = held.session.lock();
  if (!session) return "pellun is not running";
  if (auto started = session->clipboard_fetch(held.clip_id); !started) {
    held.report(started.error().kind() == pn::ErrorKind::InvalidArgument ? "clip-expired" : "clip-paste-failed");
    return fmt::format("could not start the transfer ({})", started.error().display());
  }
  session.reset();

  // read_from_clip_stream: each read looks the session up again.
  const promise_plan::ReadFn read = [&held](std::string_view path, std::uint64_t offset,
                                            std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::string> {
    auto s = held.session.lock();
    if (!s) return std::unexpected(std::string("pellun is not running"));
    auto n = s->read_at(held.clip_id, path, offset, buf);
    if (!n) return std::unexpected(n.error().display());
    return *n;
  };
  if (auto written = promise_plan::write_promise_plan(folder, plan, read); !written) {
    pn::log::warn(log_targets::desktop_clipboard, "paste of clip {} into {} failed: {}", held.clip_id, folder,
                  written.error());
    held.report("clip-paste-failed");
    return written.error();
  }
  return std::nullopt;
}

}  // namespace

std::string confirm_text(std::size_t n, const std::string& folder) {
  return fmt::format("Paste {} from pellun into\n{}?\n\nThe files will be downloaded from the device that copied them.",
                     items(n), folder);
}

PasteContext& default_context() {
  static std::atomic<bool> busy{false};
  static PasteContext ctx{held_clip(), busy, nullptr};
  return ctx;
}

void set_confirm(ConfirmFn confirm) { default_context().confirm = std::move(confirm); }

void admit_paste_request(const std::string& folder) { admit_paste_request(default_context(), folder); }

void admit_paste_request(PasteContext& ctx, const std::string& folder) {
  bool holding = false;
  {
    auto slot = ctx.held.lock();
    holding = slot->has_value();
  }
  if (!holding) {
    pn::log::info(log_targets::desktop_clipboard, "paste into {} refused: pellun is not holding any copied files",
                  folder);
    return;
  }
  bool expected = false;
  if (!ctx.busy.compare_exchange_strong(expected, true)) {
    pn::log::warn(log_targets::desktop_clipboard, "paste into {} dropped: a paste confirmation is already on screen",
                  folder);
    return;
  }
  auto thread = pn::spawn_os_thread(std::string(kThread), [&ctx, folder] { run_paste_into(ctx, folder); });
  if (!thread) {
    pn::log::warn(log_targets::desktop_clipboard, "spawn {} thread: {}", kThread, thread.error().message());
    ctx.busy.store(false);
    return;
  }
  thread->detach();
}

void run_paste_into(PasteContext& ctx, const std::string& folder) {
  bool shown = false;
  const std::optional<std::string> refusal = paste(ctx, folder, shown);
  if (!shown) ctx.busy.store(false);
  if (refusal) {
    pn::log::warn(log_targets::desktop_clipboard, "paste into {} refused: {}", folder, *refusal);
  } else {
    pn::log::info(log_targets::desktop_clipboard, "pasted the held clip into {}", folder);
  }
}

}  // namespace pn::desktop::clipboard::paste_into
