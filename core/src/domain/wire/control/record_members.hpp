#pragma once
// How a control payload record lists its members: wire name, C++ member and
// presence rule, in the order they are written. The writer and the reader
// both walk these lists, so the two cannot drift apart.

#include <cstdint>
#include <string_view>
#include <tuple>

namespace pn::control {

enum class Presence : std::uint8_t {
  Required,        // always written; must be present, null refused
  OmitWhenNone,    // std::optional: left out when empty; absent or null reads as none
  NullWhenNone,    // std::optional: written as null when empty; absent or null reads as none
  WrittenWhenTrue, // bool: written only when true; absent reads false; null refused
  DefaultWritten,  // always written; absent reads as the default (empty text); null refused
  OmitWhenEmpty,   // list: left out when empty; absent reads empty; null refused
};

// Whether a record refuses members it does not list.
enum class Openness : std::uint8_t { Open, Closed };

template <class R, class M>
struct Member {
  using Record = R;
  using Type = M;
  std::string_view name;
  M R::*ptr;
  Presence presence;
};

template <class R, class M>
constexpr Member<R, M> member(std::string_view name, M R::*ptr, Presence presence = Presence::Required) {
  return {name, ptr, presence};
}

// A record type: lists its members and says whether it is open.
template <class R>
concept WireRecord = requires {
  R::members();
  { R::openness } -> std::convertible_to<Openness>;
};

}  // namespace pn::control
