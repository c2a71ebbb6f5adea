#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <vector>

#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/local.hpp"
#include "runtime/core_session/storage.hpp"
#include "services/clipboard/staging.hpp"
#include "state/core_state.hpp"

namespace pn::desktop::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutbound = "clipboard-outbound";

Outcome auto_delete_days(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  const auto days = core->settings().auto_delete_days();
  return days ? Json(*days) : Json(nullptr);
}

// The file first: the setting, the event and the sweep follow its write.
asio::awaitable<Outcome> set_auto_delete_days(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(days, c.args().optional<std::uint32_t>("days"));
  PN_CO_TRY(core, state->core());
  co_return co_await run_offloaded_null(over_core(
      std::move(core), [days](const CoreHandle& core) { return core->settings().set_auto_delete_days(days); }),
      Offload::Local);
}

Json usage_json(const storage::UsageTotal& received, const storage::UsageTotal& staged) {
  Json j = Json::object();
  j["received_bytes"] = received.bytes;
  j["received_files"] = received.files;
  j["staged_bytes"] = staged.bytes;
  j["staged_files"] = staged.files;
  return j;
}

// The regular files directly in the outbound staging folder, never through a link.
storage::UsageTotal outbound_usage(const fs::path& data_dir) {
  storage::UsageTotal total;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / std::string(kOutbound), ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ++total.files;
    total.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

asio::awaitable<Outcome> storage_usage(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  const auto data_dir = *state->app_dir.lock();
  std::function<Result<Json>()> body = over_core(std::move(core), [data_dir](const CoreHandle& core) -> Result<Json> {
    auto& store = *core->storage_handle();
    const fs::path clips = clipboard::staging::root(store);
    const auto received =
        storage::usage_walk(store, core->settings().download_dir().first, clips, storage::kUsageWalkDepth);
    auto staged = storage::usage_walk(store, clips, {}, storage::kUsageWalkDepth);
    if (data_dir) {
      const auto out = outbound_usage(*data_dir);
      staged.bytes += out.bytes;
      staged.files += out.files;
    }
    return usage_json(received, staged);
  });
  auto ran = co_await run_offloaded(std::move(body), Offload::Local);
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return std::move(**ran);
}

// The outbound copies no clip serves any more, removed: a copied image
// staged there is the only copy of what the other devices fetch while it is
// the clipboard's. Their bytes; everything stays when what is served is not
// known yet.
std::uint64_t clear_outbound(const fs::path& data_dir, const std::optional<std::vector<fs::path>>& served) {
  if (!served) return 0;
  const fs::path dir = data_dir / std::string(kOutbound);
  const auto needed = [&](const fs::path& p) {
    std::error_code ec;
    for (const auto& s : *served)
      if (s == p || fs::equivalent(s, p, ec)) return true;
    return false;
  };
  std::uint64_t freed = 0;
  bool kept = false;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && needed(it->path())) {
      kept = true;
      continue;
    }
    std::error_code gone;
    fs::remove_all(it->path(), gone);
    if (!gone && S_ISREG(st.st_mode)) freed += static_cast<std::uint64_t>(st.st_size);
  }
  if (!kept) fs::remove(dir, ec);
  return freed;
}

// Frees what no clip needs: the outbound copies no clip serves, and the
// staged folders of clips the service no longer holds unless they changed
// in the last 15 minutes (a clip being staged is not held yet; a completed
// one may be what the clipboard still pastes from).
asio::awaitable<Outcome> clear_staged_cache(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  const auto data_dir = *state->app_dir.lock();
  std::function<Result<Json>()> body = over_core(std::move(core), [data_dir](const CoreHandle& core) -> Result<Json> {
    std::uint64_t freed = 0;
    if (data_dir) freed += clear_outbound(*data_dir, core->clipboard_sync().served().file_paths());
    auto& store = *core->storage_handle();
    const fs::path clips = clipboard::staging::root(store);
    const auto before = storage::usage_walk(store, clips, {}, storage::kUsageWalkDepth).bytes;
    clipboard::staging::gc_stale(store, core->clock_handle()->unix_now_ms(), core->clipboard->held_clip_ids());
    const auto after = storage::usage_walk(store, clips, {}, storage::kUsageWalkDepth).bytes;
    if (before > after) freed += before - after;
    return Json(freed);
  });
  auto ran = co_await run_offloaded(std::move(body), Offload::Local);
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return std::move(**ran);
}

}  // namespace

std::span<const CommandRow> storage_commands() {
  static const CommandRow rows[] = {
      {.name = "storage_usage", .async = storage_usage},
      {.name = "clear_staged_cache", .async = clear_staged_cache},
      {.name = "set_auto_delete_days", .async = set_auto_delete_days},
      {.name = "auto_delete_days", .sync = auto_delete_days},
  };
  return rows;
}

}  // namespace pn::desktop::commands
