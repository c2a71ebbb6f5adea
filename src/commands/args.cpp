/*
 * Finds one member of the argument object for the header's typed readers, which decode the value
 * it returns, and words the refusal when that fails.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

namespace pn::desktop {

ShellError invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return ShellError{fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason)};
}

std::expected<const record::Value*, ShellError> Args::lookup(std::string_view key) const {
  if (std::holds_alternative<RawBody>(*payload_))
    return std::unexpected(invalid_args(
        command_, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  const auto& object = std::get<record::Value>(*payload_);
  // A payload that is not an object has no keys, so the key counts as absent: required then
  // refuses and optional yields nothing.
  if (object.kind != record::Kind::Object) return nullptr;
  // One key named twice is ambiguous: refuse it rather than pick one.
  if (object.count(key) > 1)
    return std::unexpected(invalid_args(command_, key, fmt::format("duplicate field `{}`", key)));
  return object.find(key);
}

ShellError Args::missing(std::string_view key) const {
  return invalid_args(command_, key, fmt::format("command {} missing required key {}", command_, key));
}

}  // namespace pn::desktop
