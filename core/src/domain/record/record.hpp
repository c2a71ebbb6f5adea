#pragma once
// Reading and writing one record as JSON text. See codec.hpp for how a
// record declares its fields.

#include <expected>
#include <string>
#include <string_view>

#include "domain/pn_error.hpp"
#include "domain/record/codec.hpp"
#include "domain/record/json_value.hpp"
#include "domain/record/json_writer.hpp"

namespace pn::record {

// Record -> compact JSON text. Cannot fail.
template <class T>
std::string write(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  return w.take();
}

// JSON text -> record, or the first fault with its line and column. Nothing
// of a failed read is kept.
template <class T>
std::expected<T, DecodeError> read(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  T out{};
  if (auto r = Codec<T>::read(*parsed, out); !r) return std::unexpected(locate(r.error(), text));
  return out;
}

// A value already parsed from `text` (needed for positions) -> record.
template <class T>
std::expected<T, DecodeError> read_value(const Value& value, std::string_view text) {
  T out{};
  if (auto r = Codec<T>::read(value, out); !r) return std::unexpected(locate(r.error(), text));
  return out;
}

// As read(), the error as PnError `kind` with "{prefix}{display}".
template <class T>
Result<T> read_or(std::string_view text, ErrorKind kind, std::string_view prefix) {
  auto r = read<T>(text);
  if (!r) return fail(kind, "{}{}", prefix, r.error().display());
  return std::move(*r);
}

}  // namespace pn::record
