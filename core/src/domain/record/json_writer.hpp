#pragma once
// The compact JSON writer of the records: no whitespace, members in the order
// they are written, text as UTF-8 with the standard escapes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pn::record {

class Writer {
 public:
  void null();
  void boolean(bool b);
  void unsigned_int(std::uint64_t n);
  void signed_int(std::int64_t n);
  // Ill-formed UTF-8 is written as U+FFFD, so the output is always valid JSON.
  void string(std::string_view s);
  // Any JSON value, compact.
  void json(const nlohmann::ordered_json& j);
  void json(const nlohmann::json& j);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void quoted(std::string_view s);

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace pn::record
