#pragma once
// How a failing command answers the page. A command error is a DesktopError
// object {code, message, errorCode} (errorCode null without a code); a failure the shell finds itself
// (unknown command, bad argument, missing managed state) is a bare text.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "domain/pn_error.hpp"

namespace pn::desktop {

using Json = nlohmann::ordered_json;

struct DesktopError {
  ErrorKind code = ErrorKind::Internal;
  std::string message;
  std::optional<std::string> error_code;  // "E-" and four upper-case hex digits

  // A command-layer error: the text as it is, no errorCode.
  static DesktopError make(ErrorKind kind, std::string message);
  // A core error as a command's failure: the detail (a short lead for the
  // kinds that need one, no kind prefix) without a trailing code marker, and
  // the code as errorCode unless it is zero.
  static DesktopError from_pn_error(const PnError& e);
  // A core error inside an event's payload: the display text with its kind's
  // prefix, without a trailing code marker.
  static DesktopError event_form(const PnError& e);

  // {"code", "message", "errorCode"}, errorCode null when there is none.
  Json to_json() const;

  friend bool operator==(const DesktopError&, const DesktopError&) = default;
};

// The shell's own text.
struct ShellError {
  std::string text;
  friend bool operator==(const ShellError&, const ShellError&) = default;
};

using Failure = std::variant<DesktopError, ShellError>;

// What a command answers: its JSON result, or the failure.
using Outcome = std::expected<Json, Failure>;

inline std::unexpected<Failure> reject(DesktopError e) { return std::unexpected<Failure>(std::move(e)); }
inline std::unexpected<Failure> reject(ShellError e) { return std::unexpected<Failure>(std::move(e)); }
inline std::unexpected<Failure> reject(const PnError& e) { return reject(DesktopError::from_pn_error(e)); }
inline std::unexpected<Failure> reject(ErrorKind kind, std::string message) {
  return reject(DesktopError::make(kind, std::move(message)));
}

// The JSON the page's call is rejected with.
Json failure_json(const Failure& f);

}  // namespace pn::desktop
