#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/session_fixture.hpp"

namespace pn::desktop {
namespace {

using test::Harness;

// The error's code, and the message the core gave it (after the kind's prefix).
void pairing_commands_expect_error(const Reply& r, std::string_view code, std::string_view message) {
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], code);
  EXPECT_TRUE(r.value["message"].get<std::string>().ends_with(message)) << r.value.dump();
}

struct PairingCommandsOpened {
  pn::test::SessionFixture f;
  Harness h;
  PairingCommandsOpened() { *h.state().session.lock() = f.open(); }
};

TEST(PairingCommands, NeedTheListenerThenCheckTheirArguments) {
  PairingCommandsOpened o;
  const auto id = std::string(64, 'a');
  auto early = o.h.call("begin_pairing", R"({"deviceId":")" + id + R"("})");
  pairing_commands_expect_error(early, "Protocol", "nearby pairing: set_pairing_listener not called");
  EXPECT_FALSE(o.h.call("get_pairing_qr").ok);

  ASSERT_EQ(o.h.call("register_nearby_listeners").value, Json(nullptr));
  EXPECT_NE(*o.h.state().pairing_listener.lock(), nullptr);
  // An id nobody knows fails as unknown whatever its form; the form is
  // checked once an address is known.
  auto bad = o.h.call("begin_pairing", R"({"deviceId":"abc"})");
  pairing_commands_expect_error(bad, "Protocol", "nearby pairing: unknown device abc");
  auto nowhere = o.h.call("begin_pairing", R"({"deviceId":")" + id + R"("})");
  pairing_commands_expect_error(nowhere, "Protocol", "nearby pairing: unknown device " + id);
  const auto short_id = std::string(63, 'a');
  o.f.session->pairing->remember_unverified(short_id, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.7"), 53318));
  auto malformed = o.h.call("begin_pairing", R"({"deviceId":")" + short_id + R"("})");
  pairing_commands_expect_error(malformed, "Protocol", "nearby pairing: peer_device_id must be 64 hex chars (SHA-256)");

  auto link = o.h.call("get_pairing_qr");
  ASSERT_TRUE(link.ok);
  EXPECT_TRUE(link.value.get<std::string>().starts_with("pn-nearby://v1/pair?dk="));
  EXPECT_NE(*o.f.session->pairing->armed.lock(), nullptr);

  const auto pid = std::string(32, 'b');
  auto unknown = o.h.call("confirm_pairing_sas", R"({"pairingId":")" + pid + R"(","expectedSas":["a"]})");
  pairing_commands_expect_error(unknown, "Protocol", "nearby pairing: unknown pairing " + pid);
  EXPECT_EQ(o.h.call("cancel_pairing", R"({"pairingId":")" + pid + R"("})").value, Json(nullptr));
}

}  // namespace
}  // namespace pn::desktop
