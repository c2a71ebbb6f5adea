/*
 * Checks how a nearby pairing code becomes a dial, and how a BLE alias becomes an address to pair
 * with. The parsing tests compare decoded bytes or the exact refusal text. The flow test takes a
 * code through sender_from_qr into hooks that only record, then passes the id it got back to
 * spawn_nearby_dial. The BLE test fills a registry by hand and passes the time as an argument, so
 * the age limits are tested to the millisecond.
 */
#include "services/discovery/nearby/pairing_flow.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "services/discovery/engine/unified_devices/registry.hpp"

namespace pn::nearby {
namespace {

std::string b64(std::size_t n, std::uint8_t fill) {
  return encoding::base64url_encode(std::vector<std::uint8_t>(n, fill));
}

// Each field has its own fill byte, so a value stored under the wrong key would show. Unpadded, 32
// bytes encode to 43 characters and 16 bytes to 22.
const std::string kDk = b64(32, 1), kFp = b64(32, 2), kN = b64(16, 3);

TEST(PairingUri, ParsesTheCodeTheWriterMakes) {
  auto qr = parse_pairing_qr(std::string(kPairingUriPrefix) + "dk=" + kDk + "&fp=" + kFp + "&n=" + kN +
                             "&a=192.168.1.4%3A53318&nm=Caf%C3%A9%20PC&ty=laptop");
  ASSERT_TRUE(qr) << qr.error().display();
  EXPECT_EQ(qr->dk[0], 1);
  EXPECT_EQ(qr->fp[31], 2);
  EXPECT_EQ(qr->n[15], 3);
  EXPECT_EQ(qr->a, "192.168.1.4:53318");
  EXPECT_EQ(qr->nm, "Caf\xC3\xA9 PC");
  EXPECT_EQ(qr->ty, "laptop");

  // Any order, unknown keys skipped, the last of a repeated key, empty
  // segments skipped, optional fields absent.
  auto min = parse_pairing_qr(std::string(kPairingUriPrefix) + "n=" + kN + "&&zz=1&fp=" + kFp + "&dk=" + b64(32, 9) +
                              "&dk=" + kDk + "&");
  ASSERT_TRUE(min) << min.error().display();
  EXPECT_EQ(min->dk[0], 1);
  EXPECT_EQ(min->a, "");
  EXPECT_EQ(min->nm, "");
  EXPECT_EQ(min->ty, "");
}

TEST(PairingUri, EveryRefusalWithItsText) {
  const std::string p(kPairingUriPrefix);
  struct Case {
    std::string text;
    std::string error;
  };
  // An encoded 32-byte key fills offsets 0 to 42, which puts an appended '=' (byte 61) or '+'
  // (byte 43) at offset 43. The 22nd character of n carries only 2 data bits, so 'B' (value 1)
  // sets a bit that must be zero and is refused at offset 21. The malformed segment case also
  // lacks n, yet the segment error is the one reported.
  const std::vector<Case> cases = {
      {"", "not a pn-nearby://v1/pair? URI"},
      {"pn-nearby://v1/pair", "not a pn-nearby://v1/pair? URI"},
      {"PN-NEARBY://V1/PAIR?dk=" + kDk + "&fp=" + kFp + "&n=" + kN, "not a pn-nearby://v1/pair? URI"},
      {p + "dk&fp=" + kFp, "malformed query segment: dk"},
      {p + "fp=" + kFp + "&n=" + kN, "missing dk field"},
      {p + "dk=" + kDk + "&n=" + kN, "missing fp field"},
      {p + "dk=" + kDk + "&fp=" + kFp, "missing n field"},
      {p + "dk=" + kDk + "=&fp=" + kFp + "&n=" + kN, "dk: invalid base64url (Invalid byte 61, offset 43.)"},
      {p + "dk=" + b64(31, 1) + "&fp=" + kFp + "&n=" + kN, "dk: expected 32 bytes, got 31"},
      {p + "dk=" + kDk + "&fp=" + kFp + "+&n=" + kN, "fp: invalid base64url (Invalid byte 43, offset 43.)"},
      {p + "dk=" + kDk + "&fp=" + b64(33, 1) + "&n=" + kN, "fp: expected 32 bytes, got 33"},
      {p + "dk=" + kDk + "&fp=" + kFp + "&n=" + kN.substr(0, kN.size() - 1) + "B", "n: invalid base64url (Invalid last symbol 66, offset 21.)"},
      {p + "dk=" + kDk + "&fp=" + kFp + "&n=" + b64(15, 3), "n: expected 16 bytes, got 15"},
      {p + "dk=A&fp=" + kFp + "&n=" + kN, "dk: invalid base64url (Invalid input length.)"},
  };
  for (const auto& c : cases) {
    auto r = parse_pairing_qr(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(PairingUri, PercentDecodingNeverFails) {
  // An escape without two hex digits stays as written, and '+' does not become a space. Bytes that
  // are not UTF-8 turn into U+FFFD: ff and fe give one each, the cut-off sequence E2 82 a single
  // one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Caf%c3%a9", "Caf\xC3\xA9"}, {"100%", "100%"},        {"%4", "%4"},         {"%zz1", "%zz1"},
      {"a+b", "a+b"},               {"%ff%fe", "\xEF\xBF\xBD\xEF\xBF\xBD"},        {"%E2%82", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_lossy(in), out) << in;
}

struct RecordingHooks final : PairingFlowHooks {
  std::vector<std::pair<boost::asio::ip::tcp::endpoint, std::string>> dials;
  std::string peer;
  Result<std::string> begin_initiator_from_qr(const PairingQr&, const std::string& peer_id) override {
    peer = peer_id;
    return std::string(32, '7');
  }
  void spawn_lan_initiator(const boost::asio::ip::tcp::endpoint& e, const std::string& id) override {
    dials.emplace_back(e, id);
  }
  void record_verified_addr(const std::string&, const boost::asio::ip::tcp::endpoint&) override {}
  void record_candidate_addr(const std::string&, const boost::asio::ip::tcp::endpoint&) override {}
  std::optional<boost::asio::ip::tcp::endpoint> verified_addr(const std::string&) override { return std::nullopt; }
  void forget_addrs(const std::string&) override {}
};

TEST(PairingFlow, TheSenderProvesTheCodesKeyAndTheDialGoesToTheControlPort) {
  RecordingHooks hooks;
  auto id = sender_from_qr(std::string(kPairingUriPrefix) + "dk=" + kDk + "&fp=" + kFp + "&n=" + kN, hooks);
  ASSERT_TRUE(id);
  // The peer id is the hex SHA-256 of the 32 decoded dk bytes, not of their base64url text.
  EXPECT_EQ(hooks.peer, encoding::to_hex(crypto::sha256(std::vector<std::uint8_t>(32, 1))));
  EXPECT_FALSE(sender_from_qr("pn-nearby://v1/pair?x=1", hooks));

  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  EXPECT_EQ(spawn_nearby_dial(hooks, tcp::endpoint(make_address("192.168.1.4"), 9), *id), *id);
  spawn_nearby_dial(hooks, tcp::endpoint(make_address("fd00::4"), 9), *id);
  ASSERT_EQ(hooks.dials.size(), 2u);
  // The IPv4 dial swaps the given port 9 for 53318, while the IPv6 endpoint keeps its own port.
  EXPECT_EQ(hooks.dials[0].first, tcp::endpoint(make_address("192.168.1.4"), 53318));
  EXPECT_EQ(hooks.dials[1].first.port(), 9);
}

TEST(PairingFlow, TheBleAddressOfAnAlias) {
  UnifiedRegistry reg;
  const std::string alias = "0123456789abcdef";
  const std::string key = "ble:" + alias;
  // The key joins the parts: ble_aliases leads from the alias to this row, and alias_tables holds
  // the sighting times per address.
  reg.rows.emplace(key, new_unified_device(key));
  reg.rows.at(key).ble_addr = "aa:bb:cc:dd:ee:01";
  reg.ble_aliases[alias] = key;
  reg.set_lane(key, PresenceLane::Beacon, true, 10'000, "ble beacon");
  reg.alias_tables[alias]["aa:bb:cc:dd:ee:01"] = {10'000, 10'000};

  // 40'000 - 10'000 is exactly 30 s and still fresh; one millisecond later it is not. The
  // upper-case alias shows that the lookup ignores case.
  EXPECT_EQ(*ble_address_for_alias(reg, "0123456789ABCDEF", 40'000), "aa:bb:cc:dd:ee:01");
  auto stale = ble_address_for_alias(reg, alias, 40'001);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ErrorKind::Transport);
  EXPECT_EQ(stale.error().message(),
            "BLE device 0123456789abcdef is not in range (no fresh sighting within 30s); rescan and retry");
  // With the wire lane up the lookup succeeds, although the beacon sighting is still 30'001 ms
  // old.
  reg.set_lane(key, PresenceLane::Wire, true, 40'001, "control wire up");
  EXPECT_TRUE(ble_address_for_alias(reg, alias, 40'001));

  // At 15'000 the first address was last seen 5'000 ms ago and this one just now. Both count, so
  // the lookup refuses instead of picking one.
  reg.alias_tables[alias]["aa:bb:cc:dd:ee:02"] = {14'000, 15'000};
  auto two = ble_address_for_alias(reg, alias, 15'000);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(),
            "BLE device 0123456789abcdef is being advertised by 2 radios at once, so which one to pair with is not "
            "decidable; move away from other devices, rescan and retry");
  reg.alias_tables[alias]["aa:bb:cc:dd:ee:01"] = {10'000, 15'000};
  EXPECT_TRUE(ble_address_for_alias(reg, alias, 20'001));  // the other radio, 5001 ms ago, no longer counts
}

}  // namespace
}  // namespace pn::nearby
