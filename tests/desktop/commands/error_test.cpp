#include <gtest/gtest.h>

#include "commands/error.hpp"
#include "domain/error_code/error_code.hpp"

namespace pn::desktop {
namespace {

TEST(DesktopError, ACoreErrorKeepsItsDisplayTextAndItsCode) {
  const std::string marker = error_code::marker(0x5C01);
  struct Case {
    PnError error;
    const char* code;
    std::string message;
    std::optional<std::string> error_code;
  } cases[] = {
      {PnError::no_account(), "NoAccount", "no account provisioned on this device", "E-1C01"},
      {PnError::cancelled(), "Cancelled", "operation cancelled", std::nullopt},
      {PnError::invalid_argument("bad"), "InvalidArgument", "invalid argument: bad", "E-1001"},
      {PnError::transport("gone"), "Transport", "transport error: gone", "E-2001"},
      {PnError::io("create download dir /x: denied"), "Io", "io error: create download dir /x: denied", "E-1802"},
      // A server's code marker leaves the text and becomes the errorCode.
      {PnError::invalid_argument("name too long" + marker), "InvalidArgument", "invalid argument: name too long",
       "E-5C01"},
      // A bracketed tail of another form is only text.
      {PnError::invalid_argument("x [E-5c01]"), "InvalidArgument", "invalid argument: x [E-5c01]", "E-1001"},
      {PnError::invalid_argument("x[E-5C01]"), "InvalidArgument", "invalid argument: x[E-5C01]", "E-1001"},
      // A declined transfer has no code at all.
      {PnError::transport(std::string(kDeclinedPrefix) + "by the peer"), "Transport",
       "transport error: the transfer was declined: by the peer", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto d = DesktopError::from_pn_error(c.error);
    EXPECT_EQ(kind_name(d.code), c.code);
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(d.error_code, c.error_code);
  }
}

TEST(DesktopError, JsonLeavesErrorCodeOutWhenThereIsNone) {
  EXPECT_EQ(DesktopError::make(ErrorKind::Internal, "core not initialised (call new_core first)").to_json().dump(),
            R"j({"code":"Internal","message":"core not initialised (call new_core first)"})j");
  EXPECT_EQ(DesktopError::from_pn_error(PnError::no_account()).to_json().dump(),
            R"({"code":"NoAccount","message":"no account provisioned on this device","errorCode":"E-1C01"})");
  // The shell's own texts travel as bare strings.
  EXPECT_EQ(failure_json(Failure(ShellError{"Command x not found"})), Json("Command x not found"));
}

}  // namespace
}  // namespace pn::desktop
