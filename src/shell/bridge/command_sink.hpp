#pragma once
// Where the page's program commands go. The window layer hands every
// `invoke` that is not one of the shell's own operations to a sink.

#include <functional>
#include <string>

#include "domain/record/json_value.hpp"

namespace pn::desktop::bridge {

// Takes the reply object's JSON text; callable once, from any thread.
using ReplyFn = std::function<void(std::string reply_json)>;

class CommandSink {
 public:
  virtual ~CommandSink() = default;
  virtual void invoke(std::string cmd, std::string window_label, record::Value args, ReplyFn reply) = 0;
};

// The commands the shell answers by itself while no dispatcher is linked:
// take_deep_link from the pending deep link slot; every other name fails
// with the page's "not built" error.
class ShellCommands : public CommandSink {
 public:
  void invoke(std::string cmd, std::string window_label, record::Value args, ReplyFn reply) override;
};

}  // namespace pn::desktop::bridge
