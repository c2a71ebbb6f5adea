// Reading one control line: the strict decode and the receive loops' outcome.

#include <string>

#include <fmt/format.h>

#include "domain/record/json_value.hpp"
#include "domain/wire/control/control_checks.hpp"
#include "domain/wire/control/control_message.hpp"
#include "domain/wire/control/record_reader.hpp"

namespace pn::control {

namespace reading {

std::string describe(const record::Value& v) {
  using record::Kind;
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Kind::Unsigned: return fmt::format("integer `{}`", v.unsigned_value);
    case Kind::Signed: return fmt::format("integer `{}`", v.signed_value);
    case Kind::Float: return fmt::format("floating point `{}`", v.text);
    // Peer text stays out of the message.
    case Kind::String: return "a string";
    case Kind::Array: return "a sequence";
    case Kind::Object: return "a map";
  }
  return "a value";
}

}  // namespace reading

namespace {

constexpr std::string_view kNewlineFault = "control line must not contain a newline (one message per line)";

std::string at_position(std::string_view line, std::string message, std::size_t consumed) {
  const record::Position p = record::position_of(line, consumed);
  return fmt::format("{} at line {} column {}", message, p.line, p.column);
}

std::string all_kind_names() {
  std::string out;
  for (std::size_t i = 0; i < kControlKindCount; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", kind_name(static_cast<ControlKind>(i)));
  }
  return out;
}

template <std::size_t I>
reading::Read<ControlMessage> read_payload_at(const std::vector<record::Member>& members) {
  using Payload = std::variant_alternative_t<I, ControlPayload>;
  auto r = reading::read_members<Payload>(members, "type");
  if (!r) return std::unexpected(std::move(r.error()));
  return ControlMessage(std::move(*r));
}

reading::Read<ControlMessage> read_payload(ControlKind kind, const std::vector<record::Member>& members) {
  using Reader = reading::Read<ControlMessage> (*)(const std::vector<record::Member>&);
  static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, kControlKindCount>{&read_payload_at<I>...};
  }(std::make_index_sequence<kControlKindCount>{});
  return table[static_cast<std::size_t>(kind)](members);
}

// The decode, telling the caller when the only fault was a kind name this
// build does not know.
Result<ControlMessage> decode(std::string_view line, bool* unknown_kind) {
  if (line.find_first_of("\n\r") != std::string_view::npos) return fail(PnError::protocol(std::string(kNewlineFault)));

  auto decode_fault = [](std::string text) { return fail(ErrorKind::Protocol, "control decode: {}", text); };

  auto parsed = record::parse(line);
  if (!parsed) return decode_fault(parsed.error().display());
  const record::Value& root = *parsed;
  if (root.kind != record::Kind::Object)
    return decode_fault(at_position(
        line, fmt::format("invalid type: {}, expected a control message object", reading::describe(root)), root.at));

  const record::Member* type = nullptr;
  for (const auto& m : root.members) {
    if (m.key != "type") continue;
    if (type) return decode_fault(at_position(line, "duplicate field `type`", m.key_at));
    type = &m;
  }
  if (!type) return decode_fault(at_position(line, "missing field `type`", root.end_at));
  if (type->value.kind != record::Kind::String)
    return decode_fault(at_position(
        line, fmt::format("invalid type for `type`: {}, expected a kind name", reading::describe(type->value)),
        type->value.at));
  auto kind = kind_from_name(type->value.text);
  if (!kind) {
    if (unknown_kind) *unknown_kind = true;
    return decode_fault(at_position(
        line, fmt::format("unknown variant `{}`, expected one of {}", type->value.text, all_kind_names()),
        type->value.at));
  }

  auto message = read_payload(*kind, root.members);
  if (!message) return decode_fault(std::move(message.error()));
  if (auto checked = check_decoded(*message); !checked) return fail(std::move(checked.error()));
  return std::move(*message);
}

}  // namespace

Result<ControlMessage> ControlMessage::decode_line(std::string_view line) { return decode(line, nullptr); }

ParsedControlLine ControlMessage::parse_line(std::string_view line) {
  bool unknown_kind = false;
  auto decoded = decode(line, &unknown_kind);
  if (decoded) return ParsedControlLine::message(std::move(*decoded));
  if (unknown_kind) return ParsedControlLine::unknown_kind();
  return ParsedControlLine::invalid(std::move(decoded.error()));
}

}  // namespace pn::control
