#pragma once
// The line families of a kept BLE link, read from a line's "type" alone, and
// the verbs only the user's own devices may send each other.

#include <cstdint>
#include <string_view>

#include "domain/wire/control/control_message.hpp"

namespace pn::wires::ble {

enum class LineFamily : std::uint8_t { Pairing = 0, Enrollment = 1, QuickCode = 2, Other = 3 };

LineFamily classify_reused_line(std::string_view line);
bool is_same_account_verb(ControlKind kind);

}  // namespace pn::wires::ble
