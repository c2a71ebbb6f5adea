#include "shell/bridge/command_sink.hpp"

#include <fmt/format.h>

#include "shell/bridge/bridge_message.hpp"
#include "shell/single_instance/share_link.hpp"

namespace pn::desktop::bridge {

void ShellCommands::invoke(std::string cmd, std::string, record::Value, ReplyFn reply) {
  if (cmd == "take_deep_link") {
    auto code = commands::share::take_pending_deep_link();
    reply(reply_ok(code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr)));
    return;
  }
  nlohmann::ordered_json error;
  error["code"] = "Internal";
  error["message"] = fmt::format("{} is not built in this program yet", cmd);
  reply(reply_error(error));
}

}  // namespace pn::desktop::bridge
