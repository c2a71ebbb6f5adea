#include "commands/share.hpp"

#include <utility>

#include "commands/families.hpp"
#include "domain/named_mutex.hpp"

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

Outcome take_deep_link(CommandCtx&) {
  auto code = share::take_pending_deep_link();
  return code ? Json(std::move(*code)) : Json(nullptr);
}

}  // namespace

std::span<const CommandRow> share_commands() {
  static const CommandRow rows[] = {
      {.name = "share_create", .async = not_built_async<Req<"paths", std::vector<std::string>>>},
      {.name = "share_list", .sync = not_built_sync<>},
      {.name = "share_revoke", .async = not_built_async<Req<"shareId", std::string>>},
      {.name = "open_external", .sync = not_built_sync<Req<"url", std::string>>},
      {.name = "take_deep_link", .sync = take_deep_link},
  };
  return rows;
}

}  // namespace pn::desktop::commands
