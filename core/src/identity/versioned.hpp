#pragma once
// A value with last-writer-wins metadata. Newer-than order: rev, then ts,
// then the writer's bytes (a proper prefix first); the value never counts.
// Where two versions compete the local one stays unless the other is
// strictly newer.

#include <cstdint>
#include <string>

namespace pn {

template <class T>
struct Versioned {
  T value{};
  std::uint64_t rev = 0;
  std::int64_t ts = 0;      // milliseconds since the Unix epoch
  std::string writer;       // device id of the writer

  friend bool operator==(const Versioned&, const Versioned&) = default;
};

// Whether `a` is strictly newer than `b`.
template <class A, class B>
bool newer_than(const Versioned<A>& a, const Versioned<B>& b) {
  if (a.rev != b.rev) return a.rev > b.rev;
  if (a.ts != b.ts) return a.ts > b.ts;
  return a.writer.compare(b.writer) > 0;
}

// The local value unless the incoming one is strictly newer.
template <class T>
const Versioned<T>& newer_of(const Versioned<T>& local, const Versioned<T>& incoming) {
  return newer_than(incoming, local) ? incoming : local;
}

}  // namespace pn
