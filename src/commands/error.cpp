/*
 * Turns a core or shell failure into the JSON a page's call is rejected with. A core error enters
 * through from_pn_error or event_form, which differ only in the text they start from; both strip
 * the embedded code from that text and carry it in error_code instead. failure_json then picks the
 * shape by the variant's alternative, an object or a bare string.
 */
#include "commands/error.hpp"

#include "domain/error_code/error_code.hpp"

namespace pn::desktop {

namespace {

// The page's wording of a core error: the kinds whose detail alone would not
// say what failed keep a short lead; the rest show their detail as it is.
std::string kind_message(const PnError& e) {
  switch (e.kind()) {
    case ErrorKind::NoAccount: return "no account provisioned on this device";
    case ErrorKind::AccountExists: return "an account is already provisioned on this device";
    case ErrorKind::UnknownDevice: return "unknown device: " + e.message();
    case ErrorKind::Cancelled: return "operation cancelled";
    case ErrorKind::NoRadioAvailable: return "no radio available: " + e.message();
    case ErrorKind::BluetoothAdvertiserStuck: return "bluetooth advertiser stuck: " + e.message();
    case ErrorKind::TransferVerificationFailed: return "file verification failed: " + e.message();
    default: return e.message();
  }
}

std::optional<std::string> code_of(const PnError& e) {
  // Zero means the error has no code; it becomes nullopt, which to_json writes as null.
  if (const std::uint16_t code = e.code(); code != 0) return error_code::code_text(code);
  return std::nullopt;
}

}  // namespace

DesktopError DesktopError::make(ErrorKind kind, std::string message) {
  return DesktopError{kind, std::move(message), std::nullopt};
}

DesktopError DesktopError::from_pn_error(const PnError& e) {
  // The copy into std::string is made while kind_message's temporary is still alive, so the stored
  // message never depends on it.
  return DesktopError{e.kind(), std::string(error_code::strip_embedded_code(kind_message(e))), code_of(e)};
}

DesktopError DesktopError::event_form(const PnError& e) {
  return DesktopError{e.kind(), std::string(error_code::strip_embedded_code(e.display())), code_of(e)};
}

Json DesktopError::to_json() const {
  // Json is an ordered_json, so the members keep the order they are set in here.
  Json j = Json::object();
  j["code"] = std::string(kind_name(code));
  j["message"] = message;
  j["errorCode"] = error_code ? Json(*error_code) : Json(nullptr);
  return j;
}

Json failure_json(const Failure& f) {
  if (const auto* d = std::get_if<DesktopError>(&f)) return d->to_json();
  return Json(std::get<ShellError>(f).text);
}

}  // namespace pn::desktop
