// Subcommands over control lines: re-encode them and report how the reader
// takes each one.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/wire/control/control_message.hpp"

PNCTL_COMMAND(cmd_control_recode, "control-recode",
              ": decode each control line of stdin strictly and write it back, one per line") {
  if (!args.empty()) return pnctl::usage_error("control-recode takes no arguments");
  int rc = 0;
  std::size_t n = 0;
  for (const auto& line : pnctl::stdin_lines()) {
    ++n;
    auto message = pn::ControlMessage::decode_line(line);
    if (!message) {
      fmt::print(stderr, "pnctl: line {}: {}\n", n, message.error().display());
      rc = 1;
      continue;
    }
    auto text = message->to_json();
    if (!text) {
      fmt::print(stderr, "pnctl: line {}: {}\n", n, text.error().display());
      rc = 1;
      continue;
    }
    fmt::print("{}\n", *text);
  }
  return rc;
}

PNCTL_COMMAND(cmd_control_parse, "control-parse",
              "[--hex] : how a receive loop takes each stdin line (--hex: each line is hex of the line's bytes)") {
  bool hex = false;
  for (const auto& a : args) {
    if (a == "--hex") {
      hex = true;
    } else {
      return pnctl::usage_error("control-parse: unknown argument '{}'", a);
    }
  }
  for (const auto& raw : pnctl::stdin_lines()) {
    std::string line = raw;
    if (hex) {
      auto bytes = pn::encoding::from_hex(raw);
      if (!bytes) return pnctl::usage_error("control-parse: '{}' is not hexadecimal", raw);
      line.assign(bytes->begin(), bytes->end());
    }
    const auto parsed = pn::ControlMessage::parse_line(line);
    nlohmann::ordered_json out;
    switch (parsed.outcome()) {
      case pn::ParsedControlLine::Outcome::Message: {
        out["outcome"] = "message";
        out["type"] = parsed.message().kind_name();
        auto text = parsed.message().to_json();
        out["line"] = text ? *text : std::string();
        break;
      }
      case pn::ParsedControlLine::Outcome::UnknownKind: out["outcome"] = "unknown-kind"; break;
      case pn::ParsedControlLine::Outcome::Invalid:
        out["outcome"] = "invalid";
        out["kind"] = parsed.error().kind_name();
        out["message"] = parsed.error().message();
        break;
    }
    fmt::print("{}\n", out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  return 0;
}
