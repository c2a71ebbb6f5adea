/*
 * Acts on the arguments a later launch handed over: a share code is both emitted and stored, then
 * either a paste folder is admitted or the main window is raised.
 */
#include "shell/single_instance/second_instance.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "commands/share.hpp"
#include "obs/log/log.hpp"
#include "shell/single_instance/share_link.hpp"

namespace pn::desktop {

void handle_second_instance(SecondInstanceHost& host, std::span<const std::string> args, const std::string& cwd) {
  if (auto code = first_share_code(args)) {
    nlohmann::ordered_json payload;
    payload["share_id"] = *code;
    host.emit("onShareLink", payload.dump());
    // The payload holds its own copy of the code, so moving it here is fine.
    commands::share::set_pending_deep_link(std::move(*code));
  }
  if (auto folder = paste_request(args)) {
    const std::filesystem::path p(*folder);
    // With cwd "/home/u", "../x" becomes "/home/x". Without an absolute cwd the folder is passed
    // on unchanged.
    if (p.is_relative() && std::filesystem::path(cwd).is_absolute()) {
      host.admit_paste((std::filesystem::path(cwd) / p).lexically_normal().string());
    } else {
      host.admit_paste(*folder);
    }
    return;
  }
  for (const auto& f : host.raise_main_window()) {
    pn::log::warn("pn::desktop", "single-instance raise: {} failed: {}", f.request, f.error);
  }
}

}  // namespace pn::desktop
