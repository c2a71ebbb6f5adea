#pragma once
// Where the page's program commands go. The window layer hands every
// `invoke` that is not one of the shell's own operations to a sink; the
// program's sink is the command dispatcher.

#include <functional>
#include <memory>
#include <string>

#include "domain/record/json_value.hpp"

namespace pn::desktop {
class Dispatcher;
}

namespace pn::desktop::bridge {

// Takes the reply object's JSON text; callable once, from any thread.
using ReplyFn = std::function<void(std::string reply_json)>;

class CommandSink {
 public:
  virtual ~CommandSink() = default;
  virtual void invoke(std::string cmd, std::string window_label, record::Value args, ReplyFn reply) = 0;
};

// Hands each call to the dispatcher as an invocation of the calling window;
// its answer comes back as the reply object's text.
class DispatchSink : public CommandSink {
 public:
  explicit DispatchSink(std::shared_ptr<Dispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}
  void invoke(std::string cmd, std::string window_label, record::Value args, ReplyFn reply) override;

 private:
  std::shared_ptr<Dispatcher> dispatcher_;
};

}  // namespace pn::desktop::bridge
