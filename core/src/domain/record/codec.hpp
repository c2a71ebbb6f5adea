#pragma once
// The codec templates of the stored records and JSON bodies.
//
// Writing: compact JSON, a record's keys in field-table order, every field
// written (an empty optional as null, unless the field is declared to be
// left out), fixed-size bytes as arrays of integers.
// Reading: keys matched exactly; unknown keys skipped (or refused, where the
// record says so); a repeated known key refused; required, optional and
// defaulted fields; integers checked against their width and sign; a record
// also accepted as an array of its values in field order.
//
// A record declares its table once:
//
//   template <> struct pn::record::Describe<PinRecord> {
//     static constexpr auto record = make_record<PinRecord>("PinRecord",
//         required("salt", &PinRecord::salt), required("hash", &PinRecord::hash),
//         defaulted("failures", &PinRecord::failures),
//         defaulted("locked_until", &PinRecord::locked_until));
//   };
//
// and an enumeration without data its names:
//
//   template <> struct pn::record::Describe<AnswerPhase> {
//     static constexpr auto enumeration = make_enum<AnswerPhase>("AnswerPhase",
//         {{"PendingServer", AnswerPhase::PendingServer}, {"Settled", AnswerPhase::Settled}});
//   };
//
// Anything else gets a hand-written Codec<T> with the same three members.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/record/json_value.hpp"
#include "domain/record/json_writer.hpp"

namespace pn::record {

// A failed read before its position is turned into line and column.
struct Fault {
  std::string message;
  std::size_t at = 0;  // bytes consumed (see Value::at)
};
using Decoded = std::expected<void, Fault>;

// ---- error texts -------------------------------------------------------------

// How a value found in the input is named: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_text(const Value& v);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::unexpected<Fault> invalid_type(const Value& v, std::string_view expected);
std::unexpected<Fault> invalid_value(const Value& v, std::string_view expected);
std::unexpected<Fault> invalid_length(std::size_t length, std::string_view expected, std::size_t at);
std::unexpected<Fault> missing_field(std::string_view field, std::size_t at);
std::unexpected<Fault> duplicate_field(std::string_view field, std::size_t at);
std::unexpected<Fault> unknown_field(std::string_view field, std::span<const std::string_view> expected, std::size_t at);
std::unexpected<Fault> unknown_variant(std::string_view variant, std::span<const std::string_view> expected,
                                       std::size_t at);

// The error with its position in `text`.
DecodeError locate(const Fault& fault, std::string_view text);

// ---- the customisation points ------------------------------------------------

// Codec<T>: static void write(Writer&, const T&);
//           static Decoded read(const Value&, T& out);
//           static std::string expected();   // "a string", "struct PinRecord"
template <class T>
struct Codec;

// Records and enumerations specialise Describe (see the top of this file).
template <class T>
struct Describe;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

// ---- scalars -------------------------------------------------------------------

template <>
struct Codec<bool> {
  static void write(Writer& w, bool b) { w.boolean(b); }
  static Decoded read(const Value& v, bool& out) {
    if (v.kind != Kind::Bool) return invalid_type(v, expected());
    out = v.boolean;
    return {};
  }
  static std::string expected() { return "a boolean"; }
};

namespace detail {
bool integer_text(std::string_view number);
}

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
struct Codec<T> {
  static void write(Writer& w, T n) {
    if constexpr (std::is_signed_v<T>)
      w.signed_int(n);
    else
      w.unsigned_int(n);
  }
  static Decoded read(const Value& v, T& out) {
    if (v.kind == Kind::Unsigned) {
      if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(v, expected());
      out = static_cast<T>(v.unsigned_value);
      return {};
    }
    if (v.kind == Kind::Signed) {
      if constexpr (std::is_signed_v<T>) {
        if (v.signed_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          out = static_cast<T>(v.signed_value);
          return {};
        }
      }
      return invalid_value(v, expected());
    }
    // Past 64 bits the number reader gives up on integers; still a width fault.
    if (v.kind == Kind::Float && detail::integer_text(v.text)) return invalid_value(v, expected());
    return invalid_type(v, expected());
  }
  static std::string expected() { return fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8); }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static Decoded read(const Value& v, std::string& out) {
    if (v.kind != Kind::String) return invalid_type(v, expected());
    out = v.text;
    return {};
  }
  static std::string expected() { return "a string"; }
};

// Any JSON value, kept as it came (a repeated key inside it keeps the later value).
template <>
struct Codec<nlohmann::ordered_json> {
  static void write(Writer& w, const nlohmann::ordered_json& j) { w.json(j); }
  static Decoded read(const Value& v, nlohmann::ordered_json& out) {
    out = to_json(v);
    return {};
  }
  static std::string expected() { return "any valid JSON value"; }
};

template <>
struct Codec<nlohmann::json> {
  static void write(Writer& w, const nlohmann::json& j) { w.json(j); }
  static Decoded read(const Value& v, nlohmann::json& out) {
    out = nlohmann::json(to_json(v));
    return {};
  }
  static std::string expected() { return "any valid JSON value"; }
};

// ---- containers ----------------------------------------------------------------

// Null or missing: nothing.
template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& o) {
    if (o)
      Codec<T>::write(w, *o);
    else
      w.null();
  }
  static Decoded read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto r = Codec<T>::read(v, inner); !r) return r;
    out = std::move(inner);
    return {};
  }
  static std::string expected() { return "option"; }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& item : list) Codec<T>::write(w, item);
    w.end_array();
  }
  static Decoded read(const Value& v, std::vector<T>& out) {
    if (v.kind != Kind::Array) return invalid_type(v, expected());
    out.clear();
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
      T x{};
      if (auto r = Codec<T>::read(item, x); !r) return r;
      out.push_back(std::move(x));
    }
    return {};
  }
  static std::string expected() { return "a sequence"; }
};

// A fixed-size byte value: exactly N integers from 0 to 255.
template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  static void write(Writer& w, const std::array<std::uint8_t, N>& bytes) {
    w.begin_array();
    for (auto b : bytes) w.unsigned_int(b);
    w.end_array();
  }
  static Decoded read(const Value& v, std::array<std::uint8_t, N>& out) {
    if (v.kind != Kind::Array) return invalid_type(v, expected());
    if (v.items.size() != N) return invalid_length(v.items.size(), expected(), v.end_at);
    for (std::size_t i = 0; i < N; ++i) {
      if (auto r = Codec<std::uint8_t>::read(v.items[i], out[i]); !r) return r;
    }
    return {};
  }
  static std::string expected() { return fmt::format("an array of length {}", N); }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void write(Writer& w, const std::pair<A, B>& p) {
    w.begin_array();
    Codec<A>::write(w, p.first);
    Codec<B>::write(w, p.second);
    w.end_array();
  }
  static Decoded read(const Value& v, std::pair<A, B>& out) {
    if (v.kind != Kind::Array) return invalid_type(v, expected());
    if (v.items.size() != 2) return invalid_length(v.items.size(), expected(), v.end_at);
    if (auto r = Codec<A>::read(v.items[0], out.first); !r) return r;
    return Codec<B>::read(v.items[1], out.second);
  }
  static std::string expected() { return "a tuple of size 2"; }
};

// A collection keyed by id; an id named twice keeps the later record.
template <class T>
struct Codec<std::map<std::string, T>> {
  static void write(Writer& w, const std::map<std::string, T>& map) {
    w.begin_object();
    for (const auto& [k, v] : map) {
      w.key(k);
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
  static Decoded read(const Value& v, std::map<std::string, T>& out) {
    if (v.kind != Kind::Object) return invalid_type(v, expected());
    out.clear();
    for (const auto& m : v.members) {
      T x{};
      if (auto r = Codec<T>::read(m.value, x); !r) return r;
      out.insert_or_assign(m.key, std::move(x));
    }
    return {};
  }
  static std::string expected() { return "a map"; }
};

// ---- records -------------------------------------------------------------------

enum class Presence : std::uint8_t {
  Required,   // must be there
  Optional,   // a std::optional: missing or null is nothing
  Defaulted,  // missing keeps the record's default; null only for a std::optional
};

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  Presence presence;
  // Left out instead of written when empty: an optional holding nothing, or
  // (defaulted_omitted) a false flag, an empty list or text.
  bool omit_when_empty = false;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view name, M R::*member) {
  static_assert(!is_optional_v<M>, "a std::optional member is declared optional() or defaulted()");
  return {name, member, Presence::Required};
}
template <class R, class M>
constexpr Field<R, M> optional(std::string_view name, M R::*member) {
  static_assert(is_optional_v<M>, "optional() takes a std::optional member");
  return {name, member, Presence::Optional};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view name, M R::*member) {
  return {name, member, Presence::Defaulted};
}
// Optional, and left out of the output when it holds nothing.
template <class R, class M>
constexpr Field<R, M> optional_omitted(std::string_view name, M R::*member) {
  static_assert(is_optional_v<M>, "optional_omitted() takes a std::optional member");
  return {name, member, Presence::Optional, true};
}

// Defaulted, and left out of the output when false or empty: a flag written
// only when set, a list only when it holds something.
template <class R, class M>
constexpr Field<R, M> defaulted_omitted(std::string_view name, M R::*member) {
  static_assert(std::same_as<M, bool> || requires(const M& m) { m.empty(); },
                "defaulted_omitted() takes a flag, a list or a text");
  return {name, member, Presence::Defaulted, true};
}

enum class UnknownKeys : std::uint8_t { Skip, Refuse };

template <class R, class... Fs>
struct RecordDesc {
  std::string_view name;
  std::tuple<Fs...> fields;
  UnknownKeys unknown = UnknownKeys::Skip;

  static constexpr std::size_t size = sizeof...(Fs);

  constexpr std::array<std::string_view, size> names() const {
    return std::apply([](const auto&... f) { return std::array<std::string_view, size>{f.name...}; }, fields);
  }
  // The same table, refusing unknown keys with the unknown-field text.
  constexpr RecordDesc refusing_unknown() const {
    RecordDesc d = *this;
    d.unknown = UnknownKeys::Refuse;
    return d;
  }
};

template <class R, class... Fs>
constexpr RecordDesc<R, Fs...> make_record(std::string_view name, Fs... fields) {
  return RecordDesc<R, Fs...>{name, std::tuple<Fs...>{fields...}};
}

namespace detail {

template <class Tuple, class F, std::size_t... I>
void for_each_indexed(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(I, std::get<I>(t)), ...);
}
template <class... Fs, class F>
void for_each_indexed(const std::tuple<Fs...>& t, F&& f) {
  for_each_indexed(t, f, std::index_sequence_for<Fs...>{});
}

template <class R, class M>
Decoded read_member(const Field<R, M>& f, const Value& v, R& out) {
  return Codec<M>::read(v, out.*f.member);
}

}  // namespace detail

// The members of an object into `out`, by the table. `skip_key` (for a tag
// such as "type" that the caller reads itself) is passed over entirely.
template <class R, class... Fs>
Decoded read_object(const RecordDesc<R, Fs...>& d, const Value& v, R& out, std::string_view skip_key = {}) {
  constexpr std::size_t N = sizeof...(Fs);
  const auto names = d.names();
  std::array<bool, N> seen{};
  for (const Member& m : v.members) {
    if (!skip_key.empty() && m.key == skip_key) continue;
    std::size_t idx = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == m.key) {
        idx = i;
        break;
      }
    }
    if (idx == N) {
      if (d.unknown == UnknownKeys::Refuse) return unknown_field(m.key, names, m.key_at);
      continue;
    }
    if (seen[idx]) return duplicate_field(names[idx], m.key_at);
    seen[idx] = true;
    Decoded r{};
    detail::for_each_indexed(d.fields, [&](std::size_t i, const auto& f) {
      if (i == idx) r = detail::read_member(f, m.value, out);
    });
    if (!r) return r;
  }
  Decoded r{};
  detail::for_each_indexed(d.fields, [&](std::size_t i, const auto& f) {
    if (!r || seen[i]) return;
    if (f.presence == Presence::Required) {
      r = missing_field(f.name, v.end_at);
    } else if constexpr (is_optional_v<std::remove_cvref_t<decltype(out.*f.member)>>) {
      if (f.presence == Presence::Optional) (out.*f.member).reset();
    }
  });
  return r;
}

// The array form: values in field order; only defaulted ones may be left
// off, from the end.
template <class R, class... Fs>
Decoded read_array_form(const RecordDesc<R, Fs...>& d, const Value& v, R& out) {
  constexpr std::size_t N = sizeof...(Fs);
  const std::size_t n = v.items.size();
  const std::string expected = fmt::format("struct {} with {} element{}", d.name, N, N == 1 ? "" : "s");
  if (n > N) return invalid_length(n, expected, v.end_at);
  Decoded r{};
  detail::for_each_indexed(d.fields, [&](std::size_t i, const auto& f) {
    if (!r) return;
    if (i < n)
      r = detail::read_member(f, v.items[i], out);
    else if (f.presence != Presence::Defaulted)
      r = invalid_length(n, expected, v.end_at);
  });
  return r;
}

template <class R, class... Fs>
Decoded read_record(const RecordDesc<R, Fs...>& d, const Value& v, R& out) {
  if (v.kind == Kind::Object) return read_object(d, v, out);
  if (v.kind == Kind::Array) return read_array_form(d, v, out);
  return invalid_type(v, fmt::format("struct {}", d.name));
}

// The record's fields as members of an object already opened on `w`.
template <class R, class... Fs>
void write_fields(const RecordDesc<R, Fs...>& d, Writer& w, const R& v) {
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          const auto& m = v.*field.member;
          using M = std::remove_cvref_t<decltype(m)>;
          if constexpr (is_optional_v<M>) {
            if (field.omit_when_empty && !m) return;
          } else if constexpr (std::same_as<M, bool>) {
            if (field.omit_when_empty && !m) return;
          } else if constexpr (requires { m.empty(); }) {
            if (field.omit_when_empty && m.empty()) return;
          }
          w.key(field.name);
          Codec<M>::write(w, m);
        };
        (one(f), ...);
      },
      d.fields);
}

template <class R, class... Fs>
void write_record(const RecordDesc<R, Fs...>& d, Writer& w, const R& v) {
  w.begin_object();
  write_fields(d, w, v);
  w.end_object();
}

template <class T>
concept DescribedRecord = requires { Describe<T>::record; };

template <DescribedRecord T>
struct Codec<T> {
  static void write(Writer& w, const T& v) { write_record(Describe<T>::record, w, v); }
  static Decoded read(const Value& v, T& out) { return read_record(Describe<T>::record, v, out); }
  static std::string expected() { return fmt::format("struct {}", Describe<T>::record.name); }
};

// ---- enumerations without data -----------------------------------------------

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

template <class E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<Variant<E>, N> variants;
  bool accept_index = false;  // also read a variant from its index

  constexpr std::array<std::string_view, N> names() const {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = variants[i].name;
    return out;
  }
  constexpr EnumDesc accepting_index() const {
    EnumDesc d = *this;
    d.accept_index = true;
    return d;
  }
};

template <class E, std::size_t N>
constexpr EnumDesc<E, N> make_enum(std::string_view name, const Variant<E> (&variants)[N]) {
  EnumDesc<E, N> d{name, {}};
  for (std::size_t i = 0; i < N; ++i) d.variants[i] = variants[i];
  return d;
}

template <class T>
concept DescribedEnum = requires { Describe<T>::enumeration; };

template <DescribedEnum E>
struct Codec<E> {
  static constexpr const auto& desc() { return Describe<E>::enumeration; }

  static std::string_view name_of(E e) {
    for (const auto& v : desc().variants) {
      if (v.value == e) return v.name;
    }
    return {};
  }
  static void write(Writer& w, E e) { w.string(name_of(e)); }
  static Decoded read(const Value& v, E& out) {
    const auto names = desc().names();
    auto by_name = [&](std::string_view name, std::size_t at) -> Decoded {
      for (const auto& var : desc().variants) {
        if (var.name == name) {
          out = var.value;
          return {};
        }
      }
      return unknown_variant(name, names, at);
    };
    switch (v.kind) {
      case Kind::String: return by_name(v.text, v.at);
      case Kind::Object: {
        if (v.members.size() != 1) return invalid_value(v, "map with a single key");
        const Member& m = v.members.front();
        if (auto r = by_name(m.key, m.key_at); !r) return r;
        if (!m.value.is_null()) return invalid_type(m.value, "unit variant");
        return {};
      }
      case Kind::Unsigned:
        if (desc().accept_index) {
          if (v.unsigned_value < names.size()) {
            out = desc().variants[v.unsigned_value].value;
            return {};
          }
          return invalid_value(v, fmt::format("variant index 0 <= i < {}", names.size()));
        }
        [[fallthrough]];
      default: return invalid_type(v, expected());
    }
  }
  static std::string expected() { return fmt::format("enum {}", desc().name); }
};

}  // namespace pn::record
