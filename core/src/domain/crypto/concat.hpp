#pragma once
// Byte strings made of several parts, one after the other: a label, keys,
// counters. Sized once and copied into, which also keeps GCC 12's bounds
// checks quiet about inserts after a range construction.

#include <algorithm>
#include <iterator>

#include "domain/crypto/primitives.hpp"

namespace pn::crypto {

template <class... Parts>
Bytes concat(const Parts&... parts) {
  Bytes out((std::size(parts) + ... + std::size_t{0}));
  auto it = out.begin();
  ((it = std::copy(std::begin(parts), std::end(parts), it)), ...);
  return out;
}

}  // namespace pn::crypto
