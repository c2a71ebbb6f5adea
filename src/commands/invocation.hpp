#pragma once
// One call of the page: the command name, its arguments, the calling window
// and the single-use answer channel. The shell builds it from the page's
// message and hands it to the dispatcher, which owns it from then on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "commands/error.hpp"
#include "domain/record/json_value.hpp"

namespace pn::desktop {

// A call that carried a raw byte body instead of an argument object.
struct RawBody {
  std::vector<std::uint8_t> bytes;
};

// The argument object as the strict reader parsed it (every member kept,
// repeats included), or the raw body.
using Payload = std::variant<record::Value, RawBody>;

// An empty argument object.
Payload empty_args();

// The page's answer: {ok: true, value} or {ok: false, error}.
struct Reply {
  bool ok = true;
  Json value;  // the result, or the rejection value

  static Reply from(const Outcome& outcome);
  Json to_json() const;
};

// Answers the page's pending call once. Safe to move between threads; a
// resolver dropped unanswered leaves the call to the shell.
class Resolver {
 public:
  using Fn = std::function<void(Reply)>;
  Resolver() = default;
  explicit Resolver(Fn fn) : fn_(std::move(fn)) {}
  Resolver(Resolver&&) noexcept = default;
  Resolver& operator=(Resolver&&) noexcept = default;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  void resolve(Reply reply);
  void resolve(const Outcome& outcome) { resolve(Reply::from(outcome)); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

struct Invocation {
  std::string command;
  std::string window_label;
  Payload payload = empty_args();
  Resolver resolver;
};

}  // namespace pn::desktop
