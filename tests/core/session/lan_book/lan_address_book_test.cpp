/*
 * Checks the address book first through a whole core session, then as a plain LanAddressBook. The
 * session test follows one paired device along a single timeline: each remembered address is
 * judged against the entry the previous call left, so its steps cannot be reordered. The second
 * test fills the book to its limit and reads its text back.
 */
#include "session/lan_book/lan_address_book.hpp"

#include <gtest/gtest.h>

#include "runtime/core_session/core_session.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

using boost::asio::ip::make_address;
using test::SessionFixture;

// Pads with zeros to 64 characters: id_of(7) is 63 zeros and a 7.
std::string id_of(int i) {
  std::string s = std::to_string(i);
  return std::string(64 - s.size(), '0') + s;
}

TEST(LanAddressBook, WritesTheFileCompactAndOnlyForRelatedDevices) {
  SessionFixture f;
  auto s = f.open();
  const std::string paired = id_of(1), stranger = id_of(2);
  // The pairing record is what admits a device; the stranger has none and does not even cause a
  // file.
  s->pairing->insert_record(paired, PairingRecord{});
  const std::int64_t now = 1'750'000'000'000;

  s->remember_lan_address(stranger, make_address("192.168.1.7"), now);
  EXPECT_FALSE(std::filesystem::exists(f.data_dir() / "lan_addr_book.json"));

  s->remember_lan_address(paired, make_address("192.168.1.9"), now);
  EXPECT_EQ(f.read_file("lan_addr_book.json"),
            "{\"entries\":{\"" + paired + "\":{\"ip\":\"192.168.1.9\",\"ts\":1750000000000}}}");

  // Unchanged within 30 s: no rewrite; a move or 30 s later: rewritten.
  s->remember_lan_address(paired, make_address("192.168.1.9"), now + 29'999);
  // At 29,999 ms the old time is still in the file; at exactly 30,000 ms it is replaced.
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
  // The entry was stamped now + 30,001, so it is exactly 120,000 ms old here and still counts as
  // fresh. One millisecond more ends that.
  auto c = s->control_addr_for(paired);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->port(), 53318);
  f.clock->set_unix_ms(now + 30'001 + 120'001);
  EXPECT_FALSE(s->control_addr_for(paired));
  EXPECT_FALSE(s->control_addr_for(stranger));
}

TEST(LanAddressBook, TheSixtyFifthDeviceEvictsTheOldest) {
  LanAddressBook book;
  // The times rise with i, so id_of(0), stamped 1000, is the oldest and has to go.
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

}  // namespace
}  // namespace pn
