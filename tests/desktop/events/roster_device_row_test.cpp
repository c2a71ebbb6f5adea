#include <gtest/gtest.h>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/encoding.hpp"
#include "events/roster_device_row.hpp"

namespace pn::desktop {
namespace {

TEST(RosterDeviceRow, ARowFromACertificateHasItsFieldsInOrderAndNoActivity) {
  CertBody body;
  body.v = 1;
  body.aid.fill(0x11);
  body.did.fill(0x22);
  body.name = "Desk \"A\"";
  body.type = "desktop";
  body.enrolled = -5;
  const auto row = RosterDeviceRow::from_cert(body.to_cbor(), false).value();
  EXPECT_EQ(row.to_json().dump(),
            R"({"v":1,"deviceKey":")" + std::string(64, '2') + R"(","deviceId":")" +
                encoding::to_hex(crypto::sha256(body.did)) + R"(","accountKey":")" + std::string(64, '1') +
                R"(","name":"Desk \"A\"","deviceType":"desktop","enrolledAt":-5,"isSelf":false,"last_active_at":0,)"
                R"("last_active_at_rev":0,"last_active_at_writer":"","avatar":null,"deviceTypeHint":null,"os":null})");
}

TEST(RosterDeviceRow, ABodyThatDoesNotDecodeIsTheDecodersErrorAsADesktopError) {
  const std::vector<std::uint8_t> damaged{0xa1, 0x01};
  auto row = RosterDeviceRow::from_cert(damaged, true);
  ASSERT_FALSE(row);
  EXPECT_EQ(kind_name(row.error().code), "Protocol");
  EXPECT_TRUE(row.error().message.starts_with("protocol error: ")) << row.error().message;
  EXPECT_EQ(row.error().error_code, "E-3001");
}

}  // namespace
}  // namespace pn::desktop
