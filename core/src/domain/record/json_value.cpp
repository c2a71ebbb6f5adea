#include "domain/record/json_value.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace pn::record {
namespace {

// An input iterator that remembers the last byte the lexer took, so each
// parse event knows how far into the input it was raised.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** last = nullptr;

  reference operator*() const {
    *last = p;
    return *p;
  }
  TrackingIterator& operator++() {
    ++p;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto old = *this;
    ++p;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p == o.p; }
  bool operator!=(const TrackingIterator& o) const { return p != o.p; }
};

bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

class Builder {
 public:
  using json = nlohmann::json;

  Builder(const char* begin, const char** last) : begin_(begin), last_(last) {}

  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(json::number_integer_t n) {
    Value v;
    if (n >= 0) {
      v.kind = Kind::Unsigned;
      v.unsigned_value = static_cast<std::uint64_t>(n);
    } else {
      v.kind = Kind::Signed;
      v.signed_value = n;
    }
    return put_number(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t n) {
    Value v;
    v.kind = Kind::Unsigned;
    v.unsigned_value = n;
    return put_number(std::move(v));
  }
  bool number_float(json::number_float_t f, const json::string_t& s) {
    Value v;
    v.kind = Kind::Float;
    v.float_value = f;
    v.text = s;
    return put_number(std::move(v));
  }
  bool string(json::string_t& s) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return put(std::move(v));
  }
  bool binary(json::binary_t&) { return fail_here("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    key_at_ = consumed();
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) {
      // nlohmann's text reads "[json.exception.parse_error.101] parse error at
      // line L, column C: <what>"; the position is ours, the <what> is kept.
      std::string_view what = ex.what();
      if (auto at = what.find("column "); at != std::string_view::npos) {
        if (auto colon = what.find(": ", at); colon != std::string_view::npos) what.remove_prefix(colon + 2);
      }
      error_ = Fault{std::string(what), consumed()};
    }
    return false;
  }

  struct Fault {
    std::string message;
    std::size_t at;
  };

  std::optional<Fault> error_;
  Value root_;

 private:
  std::size_t consumed() const { return *last_ ? static_cast<std::size_t>(*last_ - begin_) + 1 : 0; }

  bool fail_here(std::string message) {
    if (!error_) error_ = Fault{std::move(message), consumed()};
    return false;
  }

  // A number ends when the lexer sees the byte after it; that byte belongs to
  // the next token.
  bool put_number(Value v) {
    std::size_t at = consumed();
    if (at > 0 && !number_char(begin_[at - 1])) --at;
    v.at = v.end_at = at;
    return attach(std::move(v));
  }

  bool put(Value v) {
    v.at = v.end_at = consumed();
    return attach(std::move(v));
  }

  bool attach(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value* top = stack_.back();
    if (top->kind == Kind::Array) {
      top->items.push_back(std::move(v));
    } else {
      top->members.push_back(Member{std::move(key_), key_at_, std::move(v)});
      key_.clear();
    }
    return true;
  }

  bool open(Kind kind) {
    if (stack_.size() >= kMaxDepth) return fail_here("recursion limit exceeded");
    Value v;
    v.kind = kind;
    v.at = consumed();
    Value* slot = nullptr;
    if (stack_.empty()) {
      root_ = std::move(v);
      slot = &root_;
    } else {
      // Only the innermost open container grows, so pointers to the outer
      // ones stay valid.
      attach(std::move(v));
      Value* top = stack_.back();
      slot = top->kind == Kind::Array ? &top->items.back() : &top->members.back().value;
    }
    stack_.push_back(slot);
    return true;
  }

  bool close() {
    stack_.back()->end_at = consumed();
    stack_.pop_back();
    return true;
  }

  const char* begin_;
  const char** last_;
  std::vector<Value*> stack_;
  std::string key_;
  std::size_t key_at_ = 0;
};

}  // namespace

const Value* Value::find(std::string_view key) const {
  for (const auto& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::size_t Value::count(std::string_view key) const {
  std::size_t n = 0;
  for (const auto& m : members) n += m.key == key;
  return n;
}

Position position_of(std::string_view text, std::size_t consumed) {
  if (consumed > text.size()) consumed = text.size();
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = consumed - line_start;
  return p;
}

std::string DecodeError::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::expected<Value, DecodeError> parse(std::string_view text) {
  // The JSON library ends its input at a NUL byte and skips a leading
  // byte-order mark; neither may hide bytes from what is read.
  if (text.starts_with("\xEF\xBB\xBF")) {
    const Position p = position_of(text, 1);
    return std::unexpected(DecodeError{"byte-order mark before the JSON text", p.line, p.column});
  }
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    const Position p = position_of(text, nul + 1);
    return std::unexpected(DecodeError{"NUL byte in the JSON text", p.line, p.column});
  }
  const char* last = nullptr;
  Builder builder(text.data(), &last);
  TrackingIterator first{text.data(), &last};
  TrackingIterator end{text.data() + text.size(), &last};
  const bool ok = nlohmann::json::sax_parse(first, end, &builder);
  if (!ok || builder.error_) {
    Builder::Fault f = builder.error_.value_or(Builder::Fault{"invalid JSON", text.size()});
    const Position p = position_of(text, f.at);
    return std::unexpected(DecodeError{std::move(f.message), p.line, p.column});
  }
  return std::move(builder.root_);
}

namespace {

// Objects this small are merged by a scan of what is already out; above it
// the scan would make an answer of many members cost the square of their
// count.
constexpr std::size_t kScannedMembers = 16;

// A repeated key keeps its later value in the place of the first; each
// kept value is converted once. Sorting the keys bounds the work by n log n
// whatever the keys are, where a hash table would leave it to how the keys
// collide.
nlohmann::ordered_json object_to_json(const std::vector<Member>& members) {
  auto out = nlohmann::ordered_json::object();
  auto& obj = out.get_ref<nlohmann::ordered_json::object_t&>();
  const std::size_t n = members.size();
  obj.reserve(n);
  if (n <= kScannedMembers) {
    for (const auto& m : members) {
      auto it = std::find_if(obj.begin(), obj.end(), [&](const auto& kv) { return kv.first == m.key; });
      if (it == obj.end())
        obj.emplace_back(m.key, to_json(m.value));
      else
        it->second = to_json(m.value);
    }
    return out;
  }
  // Sorted by name, stably so equal names keep their order; the first eight
  // bytes of a name ride along so most comparisons touch no member.
  struct Named {
    std::uint64_t prefix;
    std::string_view key;
    std::size_t index;
  };
  std::vector<Named> order;
  order.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = members[i].key;
    std::uint64_t prefix = 0;
    for (std::size_t b = 0; b < 8; ++b)
      prefix = prefix << 8 | (b < key.size() ? static_cast<unsigned char>(key[b]) : 0u);
    order.push_back(Named{prefix, key, i});
  }
  std::stable_sort(order.begin(), order.end(), [](const Named& a, const Named& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.key < b.key;
  });
  // For the first member of each name, the index of the value it keeps; the
  // later ones are left out.
  constexpr std::size_t kLeftOut = static_cast<std::size_t>(-1);
  std::vector<std::size_t> keeps(n, kLeftOut);
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && order[j].prefix == order[i].prefix && order[j].key == order[i].key) ++j;
    keeps[order[i].index] = order[j - 1].index;
    i = j;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (keeps[i] != kLeftOut) obj.emplace_back(members[i].key, to_json(members[keeps[i]].value));
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const Value& value) {
  switch (value.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return value.boolean;
    case Kind::Unsigned: return value.unsigned_value;
    case Kind::Signed: return value.signed_value;
    case Kind::Float: return value.float_value;
    case Kind::String: return value.text;
    case Kind::Array: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : value.items) out.push_back(to_json(item));
      return out;
    }
    case Kind::Object: return object_to_json(value.members);
  }
  return nullptr;
}

}  // namespace pn::record
