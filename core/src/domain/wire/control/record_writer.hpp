/*
 * Serialises a record by folding over its member list: write_members visits the members in order,
 * write_member applies the presence rule, and write_value picks the JSON form from the C++ type,
 * recursing for lists and nested records. All of them share one LineWriter, which gathers the
 * output and remembers the first text fault. Writing does not stop at a fault, so the caller must
 * look at `fault` before using the output.
 */
#pragma once
// Writes payload records through their member lists into the compact
// record writer. Text that is not UTF-8 marks the output failed: a peer
// could not read the line.

#include <concepts>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "domain/wire/control/account_messages.hpp"
#include "domain/record/json_writer.hpp"
#include "domain/record/text.hpp"
#include "domain/wire/control/record_members.hpp"
#include "domain/wire/control/session_messages.hpp"

namespace pn::control {

struct LineWriter {
  record::Writer out;
  std::optional<std::string> fault;  // the first fault met

  void string(std::string_view text) {
    // Covers text values; member names go straight to `out.key` and are not checked.
    if (!fault && !record::valid_utf8(text)) fault = "string is not valid UTF-8";
    out.string(text);
  }
};

template <class T>
void write_value(LineWriter& w, const T& v);

template <WireRecord R>
void write_members(LineWriter& w, const R& record);

namespace detail {
// The reader uses these traits as well, so a change here affects both directions.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
}  // namespace detail

template <class T>
void write_value(LineWriter& w, const T& v) {
  // bool is tested before std::unsigned_integral, which it also satisfies; otherwise true would go
  // to the integer writer.
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.out.boolean(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.out.signed_int(v);
  } else if constexpr (std::unsigned_integral<T>) {
    w.out.unsigned_int(v);
  } else if constexpr (std::is_same_v<T, TrustTier>) {
    w.string(tier_name(v));
  } else if constexpr (std::is_same_v<T, ProfileField>) {
    // A profile field is an array by position, such as ["nick","Bo",3]. The reader takes items 0,
    // 1 and 2 in this same order.
    w.out.begin_array();
    w.string(v.key);
    w.string(v.value);
    w.out.unsigned_int(v.rev);
    w.out.end_array();
  } else if constexpr (detail::IsVector<T>::value) {
    w.out.begin_array();
    for (const auto& item : v) write_value(w, item);
    w.out.end_array();
  } else {
    static_assert(WireRecord<T>, "no wire form for this type");
    w.out.begin_object();
    write_members(w, v);
    w.out.end_object();
  }
}

template <class R, class M>
void write_member(LineWriter& w, const R& record, const Member<R, M>& m) {
  const M& v = record.*(m.ptr);
  if constexpr (detail::IsOptional<M>::value) {
    if (v) {
      w.out.key(m.name);
      // The optional is unwrapped here, since write_value has no branch for one. An empty optional
      // writes nothing unless its rule is NullWhenNone.
      write_value(w, *v);
    } else if (m.presence == Presence::NullWhenNone) {
      w.out.key(m.name);
      w.out.null();
    }
  } else if constexpr (std::is_same_v<M, bool>) {
    if (m.presence == Presence::WrittenWhenTrue && !v) return;
    w.out.key(m.name);
    w.out.boolean(v);
  } else if constexpr (detail::IsVector<M>::value) {
    // Under any other presence rule an empty list is written as [].
    if (m.presence == Presence::OmitWhenEmpty && v.empty()) return;
    w.out.key(m.name);
    write_value(w, v);
  } else {
    w.out.key(m.name);
    write_value(w, v);
  }
}

template <WireRecord R>
void write_members(LineWriter& w, const R& record) {
  // The comma fold runs left to right, which is what makes the order of members() the order on the
  // wire.
  std::apply([&](const auto&... m) { (write_member(w, record, m), ...); }, R::members());
}

}  // namespace pn::control
