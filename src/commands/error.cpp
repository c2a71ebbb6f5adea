#include "commands/error.hpp"

#include "domain/error_code/error_code.hpp"

namespace pn::desktop {

DesktopError DesktopError::make(ErrorKind kind, std::string message) {
  return DesktopError{kind, std::move(message), std::nullopt};
}

DesktopError DesktopError::from_pn_error(const PnError& e) {
  DesktopError out;
  out.code = e.kind();
  out.message = std::string(error_code::strip_embedded_code(e.display()));
  if (const std::uint16_t code = e.code(); code != 0) out.error_code = error_code::code_text(code);
  return out;
}

Json DesktopError::to_json() const {
  Json j = Json::object();
  j["code"] = std::string(kind_name(code));
  j["message"] = message;
  if (error_code) j["errorCode"] = *error_code;
  return j;
}

Json failure_json(const Failure& f) {
  if (const auto* d = std::get_if<DesktopError>(&f)) return d->to_json();
  return Json(std::get<ShellError>(f).text);
}

}  // namespace pn::desktop
