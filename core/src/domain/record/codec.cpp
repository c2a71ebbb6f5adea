/*
 * Builds the error texts for the codec templates and carries each with the byte count at which
 * reading failed. The helpers return std::unexpected<Fault>, so a codec's read can return one
 * directly as its Decoded result, and nested reads hand it up unchanged. Only locate needs the
 * input text, to turn that count into a line and column.
 */
#include "domain/record/codec.hpp"

#include "domain/record/text.hpp"

namespace pn::record {
namespace {

std::unexpected<Fault> fault(std::string message, std::size_t at) {
  return std::unexpected(Fault{std::move(message), at});
}

}  // namespace

namespace detail {

// Expects the text of a number already parsed. An integer too wide for 64 bits arrives as
// Kind::Float, so its spelling decides: `18446744073709551616` gives true, `1e3` and `1.0` give
// false.
bool integer_text(std::string_view number) {
  return number.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace detail

std::string unexpected_text(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Kind::Unsigned: return fmt::format("integer `{}`", v.unsigned_value);
    case Kind::Signed: return fmt::format("integer `{}`", v.signed_value);
    case Kind::Float:
      // Quotes the source text, not float_value, so digits lost in the conversion to floating
      // point still show.
      return detail::integer_text(v.text) ? fmt::format("integer `{}`", v.text)
                                          : fmt::format("floating point `{}`", v.text);
    case Kind::String: return "string " + debug_quote(v.text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::unexpected<Fault> invalid_type(const Value& v, std::string_view expected) {
  return fault(fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected), v.at);
}

// For a fitting kind with unusable content: 300 read as u8 gives "invalid value: integer `300`,
// expected u8".
std::unexpected<Fault> invalid_value(const Value& v, std::string_view expected) {
  return fault(fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected), v.at);
}

// The codecs pass end_at here: `[1,2,3]` read as a pair fails at 7, the closing bracket, not at 1.
std::unexpected<Fault> invalid_length(std::size_t length, std::string_view expected, std::size_t at) {
  return fault(fmt::format("invalid length {}, expected {}", length, expected), at);
}

std::unexpected<Fault> missing_field(std::string_view field, std::size_t at) {
  return fault(fmt::format("missing field `{}`", field), at);
}

std::unexpected<Fault> duplicate_field(std::string_view field, std::size_t at) {
  return fault(fmt::format("duplicate field `{}`", field), at);
}

std::unexpected<Fault> unknown_field(std::string_view field, std::span<const std::string_view> expected,
                                     std::size_t at) {
  if (expected.empty()) return fault(fmt::format("unknown field `{}`, there are no fields", field), at);
  return fault(fmt::format("unknown field `{}`, expected {}", field, one_of(expected)), at);
}

std::unexpected<Fault> unknown_variant(std::string_view variant, std::span<const std::string_view> expected,
                                       std::size_t at) {
  if (expected.empty()) return fault(fmt::format("unknown variant `{}`, there are no variants", variant), at);
  return fault(fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected)), at);
}

// `text` must be the input that was parsed, since f.at counts its bytes; the column counts bytes
// too, not characters.
DecodeError locate(const Fault& f, std::string_view text) {
  const Position p = position_of(text, f.at);
  return DecodeError{f.message, p.line, p.column};
}

}  // namespace pn::record
