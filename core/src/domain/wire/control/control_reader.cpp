// Reading one control line: the strict decode and the receive loops' outcome.

#include <array>
#include <string>

#include <fmt/format.h>

#include "domain/record/codec.hpp"
#include "domain/record/json_value.hpp"
#include "domain/wire/control/control_checks.hpp"
#include "domain/wire/control/control_message.hpp"

namespace pn::control {

namespace {

// Kept as a constant because the text has no place to fill in; the other decode faults are
// formatted from what was found.
constexpr std::string_view kNewlineFault = "control line must not contain a newline (one message per line)";

// Takes the same `line` that was parsed, because the fault's position is resolved against that
// text before it is displayed.
std::unexpected<PnError> decode_fault(const record::Fault& fault, std::string_view line) {
  return fail(ErrorKind::Protocol, "control decode: {}", record::locate(fault, line).display());
}

// Instantiated once per alternative of ControlPayload. The name "type" goes along because `root`
// still holds that member, while closed records such as WebrtcOffer do not list it.
template <std::size_t I>
Result<ControlMessage> read_payload_at(const record::Value& root, std::string_view line) {
  using Payload = std::variant_alternative_t<I, ControlPayload>;
  Payload out{};
  if (auto r = record::read_object(record::Describe<Payload>::record, root, out, "type"); !r)
    return decode_fault(r.error(), line);
  return ControlMessage(std::move(out));
}

Result<ControlMessage> read_payload(ControlKind kind, const record::Value& root, std::string_view line) {
  using Reader = Result<ControlMessage> (*)(const record::Value&, std::string_view);
  // The kind's number picks the alternative: kind 2 runs read_payload_at<2>, which fills
  // alternative 2. ControlKind and ControlPayload must therefore keep the same order, or a line is
  // read into the wrong record.
  static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, kControlKindCount>{&read_payload_at<I>...};
  }(std::make_index_sequence<kControlKindCount>{});
  return table[static_cast<std::size_t>(kind)](root, line);
}

// The decode; `unknown_kind` tells the caller when the one fault was a kind
// name this build does not know in an otherwise well-formed object.
Result<ControlMessage> decode(std::string_view line, bool* unknown_kind) {
  // JSON counts line breaks as whitespace, so correct syntax alone does not rule them out between
  // two tokens.
  if (line.find_first_of("\n\r") != std::string_view::npos) return fail(PnError::protocol(std::string(kNewlineFault)));

  auto parsed = record::parse(line);
  if (!parsed) return fail(ErrorKind::Protocol, "control decode: {}", parsed.error().display());
  const record::Value& root = *parsed;
  if (root.kind != record::Kind::Object) return decode_fault(record::invalid_type(root, "a control message object").error(), line);

  const record::Member* type = nullptr;
  for (const auto& m : root.members) {
    if (m.key != "type") continue;
    // The scan goes on after the first match so that a second "type" is refused instead of
    // ignored.
    if (type) return decode_fault(record::duplicate_field("type", m.key_at).error(), line);
    type = &m;
  }
  if (!type) return decode_fault(record::missing_field("type", root.end_at).error(), line);
  if (type->value.kind != record::Kind::String)
    return decode_fault(record::invalid_type(type->value, "a kind name").error(), line);
  const auto kind = kind_from_name(type->value.text);
  if (!kind) {
    // Reached with parsed JSON, an object and a single text "type"; the payload members have not
    // been looked at yet.
    if (unknown_kind) *unknown_kind = true;
    return decode_fault(record::unknown_variant(type->value.text, kind_names(), type->value.at).error(), line);
  }

  auto message = read_payload(*kind, root, line);
  if (!message) return message;
  // Runs on the typed message, so it comes after the members are read; its error is passed on with
  // no prefix added.
  if (auto checked = check_decoded(*message); !checked) return fail(std::move(checked.error()));
  return message;
}

}  // namespace

Result<ControlMessage> ControlMessage::decode_line(std::string_view line) { return decode(line, nullptr); }

ParsedControlLine ControlMessage::parse_line(std::string_view line) {
  bool unknown_kind = false;
  auto decoded = decode(line, &unknown_kind);
  if (decoded) return ParsedControlLine::message(std::move(*decoded));
  // Tested before the error is used: an unknown kind becomes its own outcome and its error text is
  // dropped.
  if (unknown_kind) return ParsedControlLine::unknown_kind();
  return ParsedControlLine::invalid(std::move(decoded.error()));
}

}  // namespace pn::control
