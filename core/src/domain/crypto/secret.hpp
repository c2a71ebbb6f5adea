#pragma once
// Buffers for key material. Both zero their bytes when dropped (and a
// SecretBytes whenever it reallocates), so a secret leaves no copy behind in
// freed memory.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace pn::crypto {

// Overwrites memory in a way the compiler may not elide.
void secure_zero(void* data, std::size_t size);

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) {
    secure_zero(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const {
    return true;
  }
};

// A byte vector for secrets of variable length (plaintexts, derived keys).
using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// A fixed-size secret (a seed, a symmetric key). Converts to a read-only span
// so it can be passed where a key is taken.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> from) { std::copy(from.begin(), from.end(), bytes_.begin()); }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_zero(bytes_.data(), N); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  operator std::span<const std::uint8_t, N>() const { return bytes_; }
  operator std::span<const std::uint8_t>() const { return bytes_; }

  // Plain equality for tests and invariants; protocol comparisons use ct_equal.
  friend bool operator==(const SecretArray& a, const SecretArray& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using SecretKey32 = SecretArray<32>;

}  // namespace pn::crypto
