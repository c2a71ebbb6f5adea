#include "session/lan_book/lan_address_book.hpp"

#include <gtest/gtest.h>

#include "runtime/core_session/core_session.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using test::SessionFixture;

std::string id_of(int i) {
  std::string s = std::to_string(i);
  return std::string(64 - s.size(), '0') + s;
}

TEST(LanAddressBook, WritesTheFileCompactAndOnlyForRelatedDevices) {
  SessionFixture f;
  auto s = f.open();
  const std::string paired = id_of(1), stranger = id_of(2);
  s->pairing->insert_record(paired, PairingRecord{});
  const std::int64_t now = 1'750'000'000'000;

  s->remember_lan_address(stranger, make_address("192.168.1.7"), now);
  EXPECT_FALSE(std::filesystem::exists(f.data_dir() / "lan_addr_book.json"));

  s->remember_lan_address(paired, make_address("192.168.1.9"), now);
  EXPECT_EQ(f.read_file("lan_addr_book.json"),
            "{\"entries\":{\"" + paired + "\":{\"ip\":\"192.168.1.9\",\"ts\":1750000000000}}}");

  // Unchanged within 30 s: no rewrite; a move or 30 s later: rewritten.
  s->remember_lan_address(paired, make_address("192.168.1.9"), now + 29'999);
  EXPECT_NE(f.read_file("lan_addr_book.json").find("1750000000000"), std::string::npos);
  s->remember_lan_address(paired, make_address("192.168.1.9"), now + 30'000);
  EXPECT_NE(f.read_file("lan_addr_book.json").find("1750000030000"), std::string::npos);
  s->remember_lan_address(paired, make_address("fe80::1"), now + 30'001);
  EXPECT_EQ(f.read_file("lan_addr_book.json"),
            "{\"entries\":{\"" + paired + "\":{\"ip\":\"fe80::1\",\"ts\":1750000030001}}}");
  // A clock that went back changes nothing.
  s->remember_lan_address(paired, make_address("10.0.0.1"), now);
  EXPECT_NE(f.read_file("lan_addr_book.json").find("fe80::1"), std::string::npos);

  // The control address comes only from a fresh entry.
  f.clock->set_unix_ms(now + 30'001 + 120'000);
  auto c = s->control_addr_for(paired);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->port(), 53318);
  f.clock->set_unix_ms(now + 30'001 + 120'001);
  EXPECT_FALSE(s->control_addr_for(paired));
  EXPECT_FALSE(s->control_addr_for(stranger));
}

TEST(LanAddressBook, TheSixtyFifthDeviceEvictsTheOldest) {
  LanAddressBook book;
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(book.remember(id_of(i), make_address("10.0.0.1"), 1'000 + i));
  EXPECT_TRUE(book.remember(id_of(99), make_address("10.0.0.2"), 5'000));
  EXPECT_EQ(book.entries.size(), 64u);
  EXPECT_FALSE(book.entries.contains(id_of(0)));
  EXPECT_TRUE(book.entries.contains(id_of(99)));
  // The file reads back as written.
  auto doc = record::read<LanAddressBookDoc>(book.to_file_text());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->entries.size(), 64u);
}

TEST(UnicastTargets, SubnetClassAndCountRules) {
  const auto own = make_address("192.168.1.20").to_v4();
  struct Case {
    const char* ip;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"192.168.2.7", false}, {"192.168.1.9", true}, {"10.0.0.5", false}, {"127.0.0.1", true},
      {"fe80::1", true},      {"fd00::5", true},     {"8.8.8.8", false},  {"100.64.0.1", false},
  };
  for (const auto& c : cases) {
    auto out = select_unicast_targets({make_address(c.ip)}, own);
    EXPECT_EQ(out.size(), c.taken ? 1u : 0u) << c.ip;
  }
  // Unknown own address: no subnet rule.
  EXPECT_EQ(select_unicast_targets({make_address("10.0.0.5")}, std::nullopt).size(), 1u);

  std::vector<address> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back(make_address("192.168.1." + std::to_string(i)));
  nine.insert(nine.begin() + 1, make_address("192.168.1.1"));  // a repeat
  auto out = select_unicast_targets(nine, own);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out.front().to_string(), "192.168.1.1");
  EXPECT_EQ(out.back().to_string(), "192.168.1.8");
}

TEST(UnicastTargets, SessionTakesRelatedRowsAndFreshBookEntries) {
  SessionFixture f;
  auto s = f.open();
  const std::string paired = id_of(1);
  s->pairing->insert_record(paired, PairingRecord{});
  s->pairing->insert_record(id_of(2), PairingRecord{});
  s->remember_lan_address(paired, make_address("127.0.0.5"), f.clock->unix_now_ms());
  s->remember_lan_address(id_of(2), make_address("127.0.0.6"), f.clock->unix_now_ms());
  // Unpaired since: a stranger whose entry is still in the book.
  s->pairing->records.lock()->erase(id_of(2));
  auto out = s->unicast_targets(false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to_string(), "127.0.0.5");
}

}  // namespace
}  // namespace pn
