/*
 * Wraps a page call in an `Invocation` for the dispatcher, with a resolver that turns the `Reply`
 * into text and passes it to the caller's `reply`.
 */
#include "shell/bridge/command_sink.hpp"

#include "commands/mod.hpp"

namespace pn::desktop::bridge {

void DispatchSink::invoke(std::string cmd, std::string window_label, record::Value args, ReplyFn reply) {
  Invocation inv;
  inv.command = std::move(cmd);
  inv.window_label = std::move(window_label);
  inv.payload = std::move(args);
  inv.resolver = Resolver([reply = std::move(reply)](Reply r) { reply(reply_text(r)); });
  dispatcher_->invoke(std::move(inv));
}

}  // namespace pn::desktop::bridge
