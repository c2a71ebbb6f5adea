#pragma once
// Compact JSON text for journal lines. Invalid UTF-8 inside a value is
// replaced rather than failing the line.

#include <string>

#include <nlohmann/json.hpp>

namespace pn::obs::journal {

template <class Json>
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pn::obs::journal
