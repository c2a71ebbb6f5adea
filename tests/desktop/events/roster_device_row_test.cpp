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
  EXPECT_TRUE(!row.error().message.starts_with("protocol error: ")) << row.error().message;
  EXPECT_EQ(row.error().error_code, "E-3001");
}

// A sibling's rename arrives as its synced display name: a row takes it only
// where it was written after the certificate the row was made from.
TEST(RosterDeviceRow, ARowTakesTheSyncedNameWrittenAfterItsCertificate) {
  struct Case {
    const char* what;
    std::uint64_t rev;  // the field's revision (the writer's Unix seconds)
    const char* value;
    const char* shown;
  };
  const Case cases[] = {
      {"renamed after joining", 1'700'000'100, "Laptop B", "Laptop B"},
      {"written before the certificate", 1'699'999'999, "old name", "desktop"},
      {"written in the certificate's second", 1'700'000'000, "same second", "desktop"},
      {"an empty name", 1'700'000'100, "", "desktop"},
      {"a revision past every clock", UINT64_MAX, "far future", "far future"},
  };
  for (const auto& c : cases) {
    CertBody body;
    body.v = 1;
    body.aid.fill(0x11);
    body.did.fill(0x22);
    body.name = "desktop";
    body.type = "desktop";
    body.enrolled = 1'700'000'000'500;
    std::vector<RosterDeviceRow> rows{RosterDeviceRow::from_cert(body.to_cbor(), false).value()};
    ProfileFields profile;
    profile.fields["device." + rows[0].device_id + ".display_name"] = {c.value, c.rev};
    // Another device's field is not this row's.
    profile.fields["device." + std::string(64, 'f') + ".display_name"] = {"someone else", UINT64_MAX};
    adopt_synced_names(rows, profile);
    EXPECT_EQ(rows[0].name, c.shown) << c.what;
  }
}

// The system a sibling runs comes with its synced fields: the row names it,
// another device's field names nothing here, and an overlong word is no name.
TEST(RosterDeviceRow, ARowTakesTheSystemItsDevicePublished) {
  CertBody body;
  body.v = 1;
  body.aid.fill(0x11);
  body.did.fill(0x22);
  body.name = "Desk B";
  body.type = "desktop";
  std::vector<RosterDeviceRow> rows{RosterDeviceRow::from_cert(body.to_cbor(), false).value(),
                                    RosterDeviceRow::from_cert(body.to_cbor(), false).value()};
  rows[1].device_id = std::string(64, 'e');
  ProfileFields profile;
  profile.fields["device." + rows[0].device_id + ".os"] = {"linux", 1};
  profile.fields["device." + std::string(64, 'f') + ".os"] = {"windows", 1};
  profile.fields["device." + rows[1].device_id + ".os"] = {std::string(33, 'x'), 1};
  adopt_synced_names(rows, profile);
  EXPECT_EQ(rows[0].os, "linux");
  EXPECT_EQ(rows[0].to_json()["os"], "linux");
  EXPECT_FALSE(rows[1].os);
  EXPECT_EQ(rows[1].to_json()["os"], nullptr);
}

}  // namespace
}  // namespace pn::desktop
