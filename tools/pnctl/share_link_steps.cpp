// pnctl server-session's share-link steps: the session's own creation and
// deletion, the progress reports as the session's listener receives them.

#include <cstdio>
#include <iostream>
#include <mutex>

#include "server_session_ops.hpp"
#include "runtime/core_session/verbs/friends.hpp"

namespace pnctl::server_session {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct Progress final : pn::share::ShareListener {
  explicit Progress(std::size_t hold) : hold_at(hold) {}
  void on_upload_progress(const std::string& share_id, std::uint64_t sent, std::uint64_t total) override {
    std::size_t n = 0;
    {
      std::lock_guard l(m);
      seen.push_back({{"share_id", share_id}, {"sent", sent}, {"total", total}});
      n = seen.size();
    }
    if (n != hold_at) return;
    // The session's command thread is blocked in the step; the input is ours.
    fmt::print("{}\n", ordered_json{{"held", {{"sent", sent}, {"total", total}}}}.dump());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  }
  std::mutex m;
  ordered_json seen = ordered_json::array();
  const std::size_t hold_at;
};

}  // namespace

std::optional<ordered_json> share_link_step(const std::shared_ptr<pn::CoreSession>& session, const json& s) {
  const std::string op = s.value("op", "");
  if (op == "create_share_link") {
    auto progress = std::make_shared<Progress>(s.value("hold_at", std::size_t{0}));
    session->shares().set_listener(progress);
    std::vector<std::string> paths = s.value("paths", std::vector<std::string>{});
    auto made = session->shares().create(paths);
    session->shares().set_listener(nullptr);
    ordered_json out;
    if (made)
      out = {{"ok", true},           {"link", made->link},   {"password", made->password},
             {"share_id", made->share_id}, {"names", made->names}, {"sizes", made->sizes},
             {"expires_ms", made->expires_ms}};
    else
      out = {{"ok", false}, {"kind", std::string(pn::kind_name(made.error().kind()))},
             {"error", made.error().message()}};
    std::lock_guard l(progress->m);
    out["progress"] = progress->seen;
    return out;
  }
  if (op == "revoke_share_link") {
    auto gone = session->shares().revoke(s.value("share_id", ""));
    if (!gone) return ordered_json{{"ok", false}, {"error", gone.error().display()}};
    return ordered_json{{"ok", true}};
  }
  if (op == "share_store") {
    ordered_json list = ordered_json::array();
    for (const auto& i : session->shares().links()->snapshot().shares)
      list.push_back({{"share_id", i.share_id}, {"names", i.names}, {"sizes", i.sizes},
                      {"expires_ms", i.expires_ms}, {"revoked", i.revoked}});
    return ordered_json{{"ok", true}, {"shares", list}};
  }
  return std::nullopt;
}

}  // namespace pnctl::server_session
