// Starting a pairing from a scanned code (a real ceremony between two cores
// over loopback, and the refusals of codes without a usable address), with
// a device seen over Bluetooth LE, and the connection commands around it.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/pairing/engine/messages.hpp"
#include "services/pairing/pairing_service.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"
#include "session/pairing/nearby_pairing_service.hpp"

namespace pn::desktop {
namespace {

using test::Harness;

void pairing_start_expect_error(const Reply& r, std::string_view code, std::string_view message) {
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], code) << r.value.dump();
  EXPECT_TRUE(r.value["message"].get<std::string>().ends_with(message)) << r.value.dump();
}

std::vector<test::RecordedEvent> wait_for(test::RecordingApp& app, std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<test::RecordedEvent> hits;
    for (auto& e : app.events())
      if (e.name == name) hits.push_back(e);
    if (!hits.empty() || std::chrono::steady_clock::now() > deadline) return hits;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct Device {
  pn::test::SessionFixture f;
  Harness h;
  std::shared_ptr<CoreSession> core;
  Device() : core(f.open()) { *h.state().session.lock() = core; }
  std::string id() { return h.call("get_nearby_device_id").value.get<std::string>(); }
};

struct Discoverable final : PairingVisibility {
  bool discoverable() override { return true; }
};

std::string args(const std::string& link) { return Json{{"qrPayload", link}}.dump(); }

// A code with this address text, for a made-up device.
std::string link_with(std::string_view address) {
  std::array<std::uint8_t, 32> dk{}, fp{};
  std::array<std::uint8_t, 16> n{};
  dk.fill(7);
  fp.fill(8);
  n.fill(9);
  return pairing::pairing_link(address, "Desk", "desktop", dk, fp, n);
}

TEST(PairingFromCode, AScannedCodeWithAnAddressPairsTheTwoDevices) {
  Device shower, scanner;
  ASSERT_TRUE(shower.h.call("register_nearby_listeners").ok);
  ASSERT_TRUE(scanner.h.call("register_nearby_listeners").ok);
  auto bound = shower.core->nearby_pairing().start_receiver(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 0));
  if (!bound) GTEST_SKIP() << "no IPv6 loopback here: " << bound.error().message();
  // Only a discoverable device answers a pairing hello.
  shower.core->pairing->set_visibility(std::make_shared<Discoverable>());
  auto shown = shower.h.call("get_pairing_qr");
  ASSERT_TRUE(shown.ok) << shown.value.dump();
  // The shown code names this machine's LAN address; point it at the loopback
  // listener instead (an IPv6 address is dialled at the port it names).
  std::string link = shown.value.get<std::string>();
  const auto a = link.find("&a="), nm = link.find("&nm=");
  ASSERT_NE(a, std::string::npos);
  link.replace(a + 3, nm - a - 3, pairing::percent_encode(fmt::format("[::1]:{}", bound->port())));

  auto begun = scanner.h.call("begin_pairing_from_qr", args(link));
  ASSERT_TRUE(begun.ok) << begun.value.dump();
  const std::string pairing_id = begun.value.get<std::string>();
  EXPECT_TRUE(encoding::is_lower_hex(pairing_id, 32)) << pairing_id;

  auto verified = wait_for(*scanner.h.app, "onPairingVerified");
  ASSERT_FALSE(verified.empty()) << "the scanner never verified";
  EXPECT_NE(verified.front().payload.find(shower.id()), std::string::npos) << verified.front().payload;
  ASSERT_FALSE(wait_for(*shower.h.app, "onPairingVerified").empty()) << "the shower never verified";
  const std::string peer = shower.id();
  ASSERT_TRUE(scanner.core->pairing->record_for_peer(peer).has_value());

  // Paired now: it may be dialled; unpairing tells the page once, and the
  // device just unpaired may no longer be dialled.
  const std::string key = Json{{"deviceKey", peer}}.dump(), dev = Json{{"deviceId", peer}}.dump();
  auto retried = scanner.h.call("retry_connect", key);
  EXPECT_TRUE(retried.ok) << retried.value.dump();
  ASSERT_TRUE(scanner.h.call("unpair_device", dev).ok);
  ASSERT_TRUE(scanner.h.call("unpair_device", dev).ok);
  std::vector<Json> unpaired;
  for (const auto& e : scanner.h.app->events())
    if (e.name == "onPairingStateChanged" && Json::parse(e.payload)["state"] == "unpaired")
      unpaired.push_back(Json::parse(e.payload));
  ASSERT_EQ(unpaired.size(), 1u);
  EXPECT_EQ(unpaired.front(), Json({{"device_id", peer}, {"state", "unpaired"}}));
  pairing_start_expect_error(scanner.h.call("retry_connect", key), "InvalidArgument",
               "retry_connect: '" + peer + "' is not a device we may dial");
}

TEST(PairingFromCode, CodesWithoutAUsableAddressAndEarlyCallsAreRefused) {
  Device d;
  // Before the listener is registered, a dialable code is still refused.
  pairing_start_expect_error(d.h.call("begin_pairing_from_qr", args(link_with("192.0.2.1:53318"))), "Protocol",
               "nearby pairing: set_pairing_listener not called");
  ASSERT_TRUE(d.h.call("register_nearby_listeners").ok);
  struct Row {
    std::string link, code, message;
  };
  const Row rows[] = {
      {"hello", "Protocol", "not a pn-nearby://v1/pair? URI"},
      // No address: only Bluetooth could reach it, and this device has none.
      {link_with(""), "NoRadioAvailable",
       "this pairing code carries no network address, so it can only be reached over Bluetooth — turn Bluetooth on, or "
       "ask for a code from a device on Wi-Fi"},
      {link_with("nowhere"), "InvalidArgument", "nearby pairing: bad QR address: invalid socket address syntax"},
      {link_with("192.0.2.1"), "InvalidArgument", "nearby pairing: bad QR address: invalid socket address syntax"},
      {link_with("::1:5"), "InvalidArgument", "nearby pairing: bad QR address: invalid socket address syntax"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link);
    pairing_start_expect_error(d.h.call("begin_pairing_from_qr", args(row.link)), row.code, row.message);
  }
  EXPECT_TRUE(d.core->pairing->ceremonies().empty());
  EXPECT_TRUE(d.h.app->events().empty());
}

TEST(PairingOverBle, WithoutARadioNoDeviceIsInRange) {
  Device d;
  const std::string id(64, 'd');
  pairing_start_expect_error(d.h.call("begin_pairing_over_ble", Json{{"deviceId", id}}.dump()), "Protocol",
               "nearby pairing: set_pairing_listener not called");
  ASSERT_TRUE(d.h.call("register_nearby_listeners").ok);
  pairing_start_expect_error(d.h.call("begin_pairing_over_ble", Json{{"deviceId", id}}.dump()), "Transport",
               "BLE device " + id + " is not in range (no fresh sighting within 30s); rescan and retry");
  EXPECT_TRUE(d.core->pairing->ceremonies().empty());
}

TEST(NearbyConnectionCommands, RetryUnpairAndTheWifiRadio) {
  Harness before;
  for (const char* name : {"retry_connect", "unpair_device"}) {
    const std::string key = std::string(name) == "retry_connect" ? "deviceKey" : "deviceId";
    pairing_start_expect_error(before.call(name, Json{{key, "x"}}.dump()), "Internal", "core not initialised (call new_core first)");
  }
  // The radio routine needs no core; this machine's answer depends on its
  // hardware, but a failure is always the routine's text without an errorCode.
  auto wifi = before.call("open_wifi_settings");
  if (!wifi.ok) {
    EXPECT_EQ(wifi.value["code"], "InvalidArgument");
    EXPECT_TRUE(wifi.value.at("errorCode").is_null()) << wifi.value.dump();
  }

  Device d;
  ASSERT_TRUE(d.h.call("register_nearby_listeners").ok);
  // Nobody this device trusts: the key comes back exactly as sent.
  for (std::string key : {std::string(64, 'A'), std::string("Some Phone")})
    pairing_start_expect_error(d.h.call("retry_connect", Json{{"deviceKey", key}}.dump()), "InvalidArgument",
                 "retry_connect: '" + key + "' is not a device we may dial");
  // Unpairing a device that was never paired answers null and tells nobody.
  auto unpaired = d.h.call("unpair_device", Json{{"deviceId", std::string(64, 'e')}}.dump());
  ASSERT_TRUE(unpaired.ok) << unpaired.value.dump();
  EXPECT_EQ(unpaired.value, Json(nullptr));
  for (const auto& e : d.h.app->events()) EXPECT_NE(e.name, "onPairingStateChanged");
}

}  // namespace
}  // namespace pn::desktop
