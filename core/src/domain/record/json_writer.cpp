#include "domain/record/json_writer.hpp"

#include <fmt/format.h>

#include "domain/record/text.hpp"

namespace pn::record {

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string repaired = valid_utf8(s) ? std::string() : replace_invalid_utf8(s);
  if (!repaired.empty()) s = repaired;
  out_ += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
        } else {
          out_ += ch;
        }
    }
  }
  out_ += '"';
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::unsigned_int(std::uint64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
}

void Writer::signed_int(std::int64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
}

void Writer::string(std::string_view s) {
  before_value();
  quoted(s);
}

void Writer::json(const nlohmann::ordered_json& j) {
  before_value();
  out_ += j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Writer::json(const nlohmann::json& j) {
  before_value();
  out_ += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
}

void Writer::key(std::string_view k) {
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  quoted(k);
  out_ += ':';
  after_key_ = true;
}

void Writer::end_object() {
  out_ += '}';
  first_.pop_back();
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
}

void Writer::end_array() {
  out_ += ']';
  first_.pop_back();
}

}  // namespace pn::record
