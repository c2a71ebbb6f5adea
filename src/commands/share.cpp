#include "commands/share.hpp"

#include <utility>

#include "commands/families.hpp"
#include "commands/launch.hpp"
#include "commands/offload.hpp"
#include "domain/named_mutex.hpp"
#include "events/emitter.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/friends.hpp"

namespace pn::desktop::commands::share {
namespace {

pn::Mutex<std::optional<std::string>>& slot() {
  static pn::Mutex<std::optional<std::string>> s("pending deep link lock");
  return s;
}

}  // namespace

void set_pending_deep_link(std::string code) { *slot().lock() = std::move(code); }

std::optional<std::string> take_pending_deep_link() {
  auto s = slot().lock();
  return std::exchange(*s, std::nullopt);
}

}  // namespace pn::desktop::commands::share

namespace pn::desktop::commands {
namespace {

// onShareUploadProgress from whichever thread the upload reports on.
class ShareProgress final : public pn::share::ShareListener {
 public:
  explicit ShareProgress(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_upload_progress(const std::string& share_id, std::uint64_t sent, std::uint64_t total) override {
    Json j = Json::object();
    j["share_id"] = share_id;
    j["sent_bytes"] = sent;
    j["total_bytes"] = total;
    events::emit_event(*app_, "onShareUploadProgress", j);
  }

 private:
  const std::shared_ptr<AppHandle> app_;
};

Json share_item(const ShareInfo& s) {
  Json j = Json::object();
  j["share_id"] = s.share_id;
  j["names"] = s.names;
  j["sizes"] = s.sizes;
  j["expires_ms"] = s.expires_ms;
  j["revoked"] = s.revoked;
  return j;
}

asio::awaitable<Outcome> share_create(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(paths, c.args().required<std::vector<std::string>>("paths"));
  PN_CO_TRY(core, state->core());
  // The newest creation's listener reports every later upload too.
  core->shares().set_listener(std::make_shared<ShareProgress>(c.app));
  std::function<Result<pn::share::ShareCreated>()> body = over_core(
      std::move(core), [paths = std::move(paths)](const CoreHandle& core) { return core->shares().create(paths); });
  auto ran = co_await run_offloaded(std::move(body));
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  Json j = Json::object();
  j["link"] = (*ran)->link;
  j["password"] = (*ran)->password;
  j["share_id"] = (*ran)->share_id;
  co_return j;
}

asio::awaitable<Outcome> share_revoke(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(id, c.args().required<std::string>("shareId"));
  PN_CO_TRY(core, state->core());
  co_return co_await run_offloaded_null(
      over_core(std::move(core), [id = std::move(id)](const CoreHandle& core) { return core->shares().revoke(id); }));
}

// The shares not yet expired, revoked ones included, in the store's order.
Outcome share_list(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  const std::int64_t now = core->clock_handle()->unix_now_ms();
  Json out = Json::array();
  for (const ShareInfo& s : core->shares().links()->snapshot().shares)
    if (static_cast<std::int64_t>(s.expires_ms) > now) out.push_back(share_item(s));
  return out;
}

// A web address only, handed to the default application as one argument.
Outcome open_external(CommandCtx& c) {
  PN_TRY(url, c.args().required<std::string>("url"));
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return reject(ErrorKind::InvalidArgument, "only http(s) URLs can be opened");
  if (auto r = launch::open_with_default(url); !r) return reject(ErrorKind::Io, "open xdg-open: " + r.error());
  return Json(nullptr);
}

Outcome take_deep_link(CommandCtx&) {
  auto code = share::take_pending_deep_link();
  return code ? Json(std::move(*code)) : Json(nullptr);
}

}  // namespace

std::span<const CommandRow> share_commands() {
  static const CommandRow rows[] = {
      {.name = "share_create", .async = share_create},
      {.name = "share_list", .sync = share_list},
      {.name = "share_revoke", .async = share_revoke},
      {.name = "open_external", .sync = open_external},
      {.name = "take_deep_link", .sync = take_deep_link},
  };
  return rows;
}

}  // namespace pn::desktop::commands
