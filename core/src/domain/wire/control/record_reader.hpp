/*
 * Turns a parsed JSON value into a typed record by walking the record's own member list, with no
 * reading code per record. read_members matches each incoming member by name, read_into deals with
 * null and optionals, and read_value converts by C++ type, going back through read_record for
 * nested objects. Errors travel up as plain text in std::expected, and the first one ends the
 * read. The type traits come from the writer's header, so both directions sort types alike.
 */
#pragma once
// Reads payload records through their member lists from the strict JSON
// value: required members present once, optional ones absent or null,
// defaulted ones of their proper type, unlisted ones skipped or refused as
// the record is open or closed, integers within their width. A failure is
// the reader's message, naming the member.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "domain/record/json_value.hpp"
#include "domain/wire/control/account_messages.hpp"
#include "domain/wire/control/record_members.hpp"
#include "domain/wire/control/record_writer.hpp"
#include "domain/wire/control/session_messages.hpp"

namespace pn::control::reading {

using Fault = std::string;
// The error is bare text without a PnError kind or a position in the line; a caller that needs
// those has to add them.
template <class T>
using Read = std::expected<T, Fault>;

// "null", "boolean `true`", "integer `7`", "floating point `1.5`", "a string", "a sequence", "a map".
std::string describe(const record::Value& v);

// Returns std::unexpected instead of a Read<T>, so one function serves every result type: it
// converts to whichever Read the caller returns.
inline std::unexpected<Fault> type_fault(std::string_view member, const record::Value& found, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type for `{}`: {}, expected {}", member, describe(found), expected));
}

template <class U>
constexpr std::string_view width_name() {
  if constexpr (std::is_same_v<U, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<U, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<U, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<U, std::uint64_t>) return "u64";
  else return "i64";
}

// Declared ahead because the templates call each other in a circle: read_value, read_record,
// read_members, read_into and back to read_value.
template <class T>
Read<T> read_value(const record::Value& v, std::string_view member);

template <WireRecord R>
Read<R> read_record(const record::Value& v, std::string_view member);

// Reads the members of `obj` (skipping those named in `skip`) into a record.
template <WireRecord R>
Read<R> read_members(const std::vector<record::Member>& members, std::string_view skip = {});

template <class T>
Read<T> read_value(const record::Value& v, std::string_view member) {
  using record::Kind;
  // The order of the branches matters: bool also satisfies std::unsigned_integral, so it has to be
  // caught before that branch or it would be read as a number.
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind != Kind::String) return type_fault(member, v, "a string");
    return v.text;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind != Kind::Bool) return type_fault(member, v, "a boolean");
    return v.boolean;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (v.kind == Kind::Signed) return v.signed_value;
    if (v.kind == Kind::Unsigned) {
      // 9223372036854775807 passes and 9223372036854775808 is refused; without the test the cast
      // would turn the latter into a negative number.
      if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(fmt::format("invalid value for `{}`: {}, expected i64", member, describe(v)));
      return static_cast<std::int64_t>(v.unsigned_value);
    }
    return type_fault(member, v, "i64");
  } else if constexpr (std::unsigned_integral<T>) {
    if (v.kind == Kind::Unsigned) {
      // For a u16, 65535 passes and 65536 is refused; the cast alone would quietly make it 0.
      if (v.unsigned_value > std::numeric_limits<T>::max())
        return std::unexpected(fmt::format("invalid value for `{}`: {}, expected {}", member, describe(v), width_name<T>()));
      return static_cast<T>(v.unsigned_value);
    }
    // Any Signed value is refused for an unsigned target, as out of range and not as a wrong type.
    // This relies on the parser storing non-negative integers as Unsigned.
    if (v.kind == Kind::Signed)
      return std::unexpected(fmt::format("invalid value for `{}`: {}, expected {}", member, describe(v), width_name<T>()));
    return type_fault(member, v, width_name<T>());
  } else if constexpr (std::is_same_v<T, ProfileField>) {
    if (v.kind != Kind::Array) return type_fault(member, v, "a profile field [name, value, revision]");
    // Has to come before the indexing below, which reads items 0 to 2 unchecked.
    if (v.items.size() != 3)
      return std::unexpected(fmt::format("invalid length {} for `{}`, expected a profile field [name, value, revision]",
                                         v.items.size(), member));
    ProfileField f;
    // The three elements are read under the outer member's name, so a fault in one does not say
    // which position it came from.
    auto key = read_value<std::string>(v.items[0], member);
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = read_value<std::string>(v.items[1], member);
    if (!value) return std::unexpected(std::move(value.error()));
    auto rev = read_value<std::uint64_t>(v.items[2], member);
    if (!rev) return std::unexpected(std::move(rev.error()));
    f.key = std::move(*key);
    f.value = std::move(*value);
    f.rev = *rev;
    return f;
  } else if constexpr (control::detail::IsVector<T>::value) {
    using Item = typename T::value_type;
    if (v.kind != Kind::Array) return type_fault(member, v, "a sequence");
    T out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
      // One bad item fails the whole list, and a null item counts as bad. An empty array gives an
      // empty list.
      auto r = read_value<Item>(item, member);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  } else {
    // A member type with no branch above stops the build here instead of failing at run time.
    static_assert(WireRecord<T>, "no wire form for this type");
    return read_record<T>(v, member);
  }
}

template <WireRecord R>
Read<R> read_record(const record::Value& v, std::string_view member) {
  if (v.kind != record::Kind::Object) return type_fault(member, v, "an object");
  // No name is skipped at this level, so a "type" inside a nested closed record is refused unless
  // that record lists it.
  return read_members<R>(v.members);
}

namespace detail {

// Reads one present member into its slot.
template <class R, class M>
Read<void> read_into(R& out, const Member<R, M>& m, const record::Value& v) {
  if constexpr (control::detail::IsOptional<M>::value) {
    using Inner = typename M::value_type;
    // Null is accepted here alone. For a member that is not optional it reaches read_value and
    // fails as a wrong type.
    if (v.is_null()) {
      out.*(m.ptr) = std::nullopt;
      return {};
    }
    if constexpr (std::is_same_v<Inner, TrustTier>) {
      // Any text names a tier or none; only another JSON type fails.
      if (v.kind != record::Kind::String) return type_fault(m.name, v, "a string");
      out.*(m.ptr) = tier_from_name(v.text);
      return {};
    } else {
      auto r = read_value<Inner>(v, m.name);
      if (!r) return std::unexpected(std::move(r.error()));
      out.*(m.ptr) = std::move(*r);
      return {};
    }
  } else {
    auto r = read_value<M>(v, m.name);
    if (!r) return std::unexpected(std::move(r.error()));
    out.*(m.ptr) = std::move(*r);
    return {};
  }
}

// Visits every element in list order and cannot stop early, so callbacks guard themselves with a
// flag once they are done.
template <class Tuple, class F>
void for_each_indexed(const Tuple& t, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f(I, std::get<I>(t)), ...); }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Builds the list for the unknown-field message, for example "`sessionId`, `path`".
template <WireRecord R>
std::string expected_names() {
  std::string names;
  std::apply(
      [&](const auto&... m) {
        ((names += names.empty() ? fmt::format("`{}`", m.name) : fmt::format(", `{}`", m.name)), ...);
      },
      R::members());
  return names;
}

}  // namespace detail

template <WireRecord R>
Read<R> read_members(const std::vector<record::Member>& members, std::string_view skip) {
  constexpr auto list = R::members();
  constexpr std::size_t n = std::tuple_size_v<decltype(list)>;
  // Value-initialised, so members the input leaves out keep their defaults: false, empty text,
  // empty list or none.
  R out{};
  std::array<bool, n> seen{};
  for (const auto& entry : members) {
    // The empty test keeps the default argument from swallowing a member whose key is the empty
    // string.
    if (!skip.empty() && entry.key == skip) continue;
    bool matched = false;
    Read<void> status;
    detail::for_each_indexed(list, [&](std::size_t i, const auto& m) {
      if (matched || m.name != entry.key) return;
      matched = true;
      // Marked by name and not by value, so {"a":null,"a":1} is a duplicate even though the first
      // one set nothing.
      if (seen[i]) {
        status = std::unexpected(fmt::format("duplicate field `{}`", entry.key));
        return;
      }
      seen[i] = true;
      status = detail::read_into(out, m, entry.value);
    });
    if (!status) return std::unexpected(std::move(status.error()));
    // `status` starts as success, so an unlisted member gets this far; an open record then just
    // moves on to the next one.
    if (!matched && R::openness == Openness::Closed)
      return std::unexpected(
          fmt::format("unknown field `{}`, expected one of {}", entry.key, detail::expected_names<R>()));
  }
  // Checked after the whole input, so a wrong type or a duplicate is reported ahead of a missing
  // member. With several missing, the first in list order is named.
  std::optional<Fault> missing;
  detail::for_each_indexed(list, [&](std::size_t i, const auto& m) {
    if (!missing && !seen[i] && m.presence == Presence::Required) missing = fmt::format("missing field `{}`", m.name);
  });
  if (missing) return std::unexpected(std::move(*missing));
  return out;
}

}  // namespace pn::control::reading
