#include <gtest/gtest.h>

#include "commands/error.hpp"
#include "domain/error_code/error_code.hpp"

namespace pn::desktop {
namespace {

// A command's failure carries the core error's detail, a short lead only for
// the kinds whose detail would not say what failed, and the code apart.
TEST(DesktopError, ACoreErrorBecomesItsKindsMessageAndItsCode) {
  const std::string marker = error_code::marker(0x5C01);
  struct Case {
    PnError error;
    const char* code;
    std::string message;
    std::optional<std::string> error_code;
  } cases[] = {
      {PnError::no_account(), "NoAccount", "no account provisioned on this device", "E-1C01"},
      {PnError::account_exists(), "AccountExists", "an account is already provisioned on this device", "E-1C02"},
      {PnError::cancelled(), "Cancelled", "operation cancelled", std::nullopt},
      {PnError::unknown_device("ab12"), "UnknownDevice", "unknown device: ab12", "E-1C03"},
      {PnError(ErrorKind::NoRadioAvailable, "off"), "NoRadioAvailable", "no radio available: off", "E-4001"},
      {PnError(ErrorKind::BluetoothAdvertiserStuck, "x"), "BluetoothAdvertiserStuck", "bluetooth advertiser stuck: x",
       "E-4A01"},
      {PnError(ErrorKind::TransferVerificationFailed, "hash"), "TransferVerificationFailed",
       "file verification failed: hash", "E-1901"},
      // The other kinds: the detail alone, without the display text's lead.
      {PnError::invalid_argument("bad"), "InvalidArgument", "bad", "E-1001"},
      {PnError::transport("gone"), "Transport", "gone", "E-2001"},
      {PnError::io("create download dir /x: denied"), "Io", "create download dir /x: denied", "E-1802"},
      {PnError::keystore("locked"), "Keystore", "locked", "E-1801"},
      {PnError::cert_invalid("pin"), "CertInvalid", "pin", "E-1701"},
      {PnError(ErrorKind::PeerNotReachable, "no route"), "PeerNotReachable", "no route", "E-2002"},
      {PnError(ErrorKind::DeviceOffline, "asleep"), "DeviceOffline", "asleep", "E-4002"},
      // A server's code marker leaves the text and becomes the errorCode.
      {PnError::invalid_argument("name too long" + marker), "InvalidArgument", "name too long", "E-5C01"},
      // A bracketed tail of another form is only text.
      {PnError::invalid_argument("x [E-5c01]"), "InvalidArgument", "x [E-5c01]", "E-1001"},
      {PnError::invalid_argument("x [E-5C1]"), "InvalidArgument", "x [E-5C1]", "E-1001"},
      {PnError::invalid_argument("x[E-5C01]"), "InvalidArgument", "x[E-5C01]", "E-1001"},
      // A declined transfer has no code at all.
      {PnError::transport(std::string(kDeclinedPrefix) + "by the peer"), "Transport",
       "the transfer was declined: by the peer", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto d = DesktopError::from_pn_error(c.error);
    EXPECT_EQ(kind_name(d.code), c.code);
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(d.error_code, c.error_code);
  }
}

TEST(DesktopError, EventsKeepTheDisplayTextWithItsLead) {
  const auto d = DesktopError::event_form(PnError::transport("reset" + error_code::marker(0x2601)));
  EXPECT_EQ(d.message, "transport error: reset");
  EXPECT_EQ(d.error_code, "E-2601");
}

TEST(DesktopError, JsonAlwaysCarriesErrorCodeNullWhenThereIsNone) {
  EXPECT_EQ(DesktopError::make(ErrorKind::Internal, "core not initialised (call new_core first)").to_json().dump(),
            R"j({"code":"Internal","message":"core not initialised (call new_core first)","errorCode":null})j");
  EXPECT_EQ(DesktopError::from_pn_error(PnError::cancelled()).to_json().dump(),
            R"({"code":"Cancelled","message":"operation cancelled","errorCode":null})");
  EXPECT_EQ(DesktopError::from_pn_error(PnError::no_account()).to_json().dump(),
            R"({"code":"NoAccount","message":"no account provisioned on this device","errorCode":"E-1C01"})");
  // The shell's own texts travel as bare strings.
  EXPECT_EQ(failure_json(Failure(ShellError{"Command x not found"})), Json("Command x not found"));
}

}  // namespace
}  // namespace pn::desktop
