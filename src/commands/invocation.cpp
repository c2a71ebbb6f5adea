/*
 * Turns a command's outcome into the page's answer object and delivers it through a single-use
 * callback.
 */
#include "commands/invocation.hpp"

#include "domain/panic.hpp"

namespace pn::desktop {

Payload empty_args() {
  record::Value v;
  v.kind = record::Kind::Object;
  return v;
}

Reply Reply::from(const Outcome& outcome) {
  if (outcome) return Reply{true, *outcome};
  return Reply{false, failure_json(outcome.error())};
}

Json Reply::to_json() const {
  Json j = Json::object();
  j["ok"] = ok;
  j[ok ? "value" : "error"] = value;
  return j;
}

void Resolver::resolve(Reply reply) {
  if (!fn_) panic("a command answered its call twice");
  Fn fn = std::move(fn_);
  // A moved-from std::function may still hold a target; clearing it makes a second resolve panic.
  fn_ = nullptr;
  fn(std::move(reply));
}

}  // namespace pn::desktop
