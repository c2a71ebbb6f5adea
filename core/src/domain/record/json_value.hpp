#pragma once
// The strict JSON reader. Parsing keeps every object member in input order,
// repeats included, and where each value and key was read, so the record
// codecs can refuse a repeated key and report line and column. Integers keep
// their sign and full 64-bit width; other numbers keep their text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pn::record {

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  // Bytes of input consumed when the value was read (a container: its
  // opening bracket) and when it ended (a container: its closing bracket).
  std::size_t at = 0;
  std::size_t end_at = 0;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Unsigned: any non-negative integer up to 2^64-1
  std::int64_t signed_value = 0;     // Signed: a negative integer down to -2^63
  double float_value = 0;            // Float
  std::string text;                  // String: its value; Float: the number as written
  std::vector<Value> items;          // Array
  std::vector<Member> members;       // Object, in input order, repeats kept

  bool is_null() const { return kind == Kind::Null; }
  // The first member with this exact key, or nullptr.
  const Value* find(std::string_view key) const;
  // How many members carry this exact key.
  std::size_t count(std::string_view key) const;
};

struct Member {
  std::string key;
  std::size_t key_at = 0;  // bytes consumed when the key's closing quote was read
  Value value;
};

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line (from 1) and column (bytes into that line, the last consumed byte's
// column; 0 before the first) after `consumed` bytes of `text`.
Position position_of(std::string_view text, std::size_t consumed);

// A failed read: the message and where it was found.
struct DecodeError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  // "missing field `salt` at line 1 column 24"
  std::string display() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

inline constexpr std::size_t kMaxDepth = 128;

// One JSON value, optionally surrounded by whitespace, and nothing else.
// Nesting deeper than kMaxDepth fails ("recursion limit exceeded").
std::expected<Value, DecodeError> parse(std::string_view text);

// The value as nlohmann JSON; a repeated key keeps its later value in the
// place of the first.
nlohmann::ordered_json to_json(const Value& value);

}  // namespace pn::record
