#pragma once
// The enrollment messages: compact JSON objects named by "type", one per
// line over TCP. Binary fields travel as hexadecimal text; the exchanges
// decode them and name the field that fails.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn::enroll {

inline constexpr std::size_t kMaxEnrollLine = 262'144;

struct Hello {
  std::string enroll_id, eph_pub, device_pub, x25519_pub, name, device_type, code_commit;
};
struct Sas {
  std::string enroll_id;
  std::vector<std::string> sas;
};
struct Confirm {
  std::string enroll_id;
  bool match = false;
  std::string code_reveal;
};
struct Credential {
  std::string enroll_id, envelope;
};
struct Ack {
  std::string enroll_id;
  bool ok = true;
  std::optional<std::string> self_cert_body, self_cert_sig;
};
struct Abort {
  std::string enroll_id, reason;
};
struct Bootstrap {
  std::string enroll_id, eph_pub, device_pub;
};
struct Invite {
  std::string enroll_id, eph_pub, device_pub, offerer_name, offerer_device_type, offerer_account_id;
};

using EnrollWireMessage = std::variant<Hello, Sas, Confirm, Credential, Ack, Abort, Bootstrap, Invite>;

// "enroll-hello" .. "enroll-invite".
std::string_view type_name(const EnrollWireMessage& m);
// Compact JSON, "type" first, fields in wire order, no line feed.
std::string encode_message(const EnrollWireMessage& m);
// Protocol "enroll decode: {}" for anything but one known message.
Result<EnrollWireMessage> decode_message(std::string_view text);

// Protocol "bad {key} (need N-byte hex)" unless the text is the hex of exactly N bytes.
Result<std::array<std::uint8_t, 16>> hex16(std::string_view text, std::string_view key);
Result<std::array<std::uint8_t, 32>> hex32(std::string_view text, std::string_view key);

}  // namespace pn::enroll
