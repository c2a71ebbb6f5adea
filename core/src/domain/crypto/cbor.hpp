#pragma once
// The CBOR pieces the core's binary records use (RFC 8949): heads in their
// shortest form on writing, any form on reading, and definite-length text and
// byte strings. Every read failure is Protocol with a fixed text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn::cbor {

enum Major : std::uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kBytes = 2,
  kText = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,
};

// Appends one head: the major type in the top three bits; an argument below
// 24 in the low five, else 24..27 and the argument in 1, 2, 4 or 8 big-endian
// bytes, the shortest that holds it.
void write_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t argument);
void write_text(std::vector<std::uint8_t>& out, std::string_view text);
void write_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);

struct Head {
  std::uint8_t major = 0;
  std::uint64_t argument = 0;
};

// Reads from a byte span, never past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : input_(input) {}

  // "unexpected end of CBOR", "indefinite/reserved CBOR head".
  Result<Head> head();
  // A text string of valid UTF-8: "expected CBOR text string", "CBOR length
  // exceeds buffer", "invalid UTF-8 in CBOR text".
  Result<std::string> text();
  // "expected CBOR byte string", "CBOR length exceeds buffer".
  Result<std::span<const std::uint8_t>> bytes();

  // Steps over one whole item, nested arrays and maps included, up to
  // `max_depth` levels: "CBOR nested too deeply", "unsupported CBOR item
  // (cannot skip)" for tags and simple values.
  Status skip(int max_depth);

  bool at_end() const { return pos_ == input_.size(); }
  std::size_t remaining() const { return input_.size() - pos_; }

 private:
  Result<std::span<const std::uint8_t>> payload(std::uint64_t length);

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
};

}  // namespace pn::cbor
