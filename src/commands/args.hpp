#pragma once
// Reading a command's arguments by key from its argument object. A key that
// is missing or holds the wrong JSON type ends the command with the shell's
// text "invalid args `{key}` for command `{command}`: {reason}"; the value
// readers are the record layer's, so a u32 refuses 5.0, -1 and 2^32 and a
// list refuses any element that breaks its element's rules.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/error.hpp"
#include "commands/invocation.hpp"
#include "domain/record/codec.hpp"

namespace pn::desktop {

// "invalid args `{key}` for command `{command}`: {reason}"
ShellError invalid_args(std::string_view command, std::string_view key, std::string_view reason);

class Args {
 public:
  Args(std::string_view command, const Payload& payload) : command_(command), payload_(&payload) {}

  // The key must be present with a value of type T (null only for a T that allows it).
  template <class T>
  std::expected<T, ShellError> required(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v == nullptr) return std::unexpected(missing(key));
    T out{};
    if (auto r = record::Codec<T>::read(**v, out); !r) return std::unexpected(invalid_args(command_, key, r.error().message));
    return out;
  }

  // Absent or null: nothing; otherwise a value of type T.
  template <class T>
  std::expected<std::optional<T>, ShellError> optional(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>{};
    T out{};
    if (auto r = record::Codec<T>::read(**v, out); !r) return std::unexpected(invalid_args(command_, key, r.error().message));
    return std::optional<T>(std::move(out));
  }

  std::string_view command() const { return command_; }

 private:
  // The member's value, nullptr when the key is absent, or the error of a
  // raw body or a repeated key.
  std::expected<const record::Value*, ShellError> lookup(std::string_view key) const;
  ShellError missing(std::string_view key) const;

  std::string_view command_;
  const Payload* payload_;
};

}  // namespace pn::desktop
