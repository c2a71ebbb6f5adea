/*
 * Checks which addresses are chosen for unicast, first with the selection function alone on plain
 * lists, then through a session that draws on its pairing records and remembered LAN addresses.
 * Both parts use literal addresses, so no network is needed.
 */
#include "session/discovery/unicast_targets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core_session/core_session.hpp"
#include "support/session_fixture.hpp"

namespace pn::discovery {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using test::SessionFixture;

std::string id_of(int i) {
  std::string s = std::to_string(i);
  return std::string(64 - s.size(), '0') + s;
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
  // With the repeat there are ten entries. It is dropped before the limit of eight applies,
  // leaving .1 to .8; counted first, it would make .7 the last.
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
  // Loopback passes the subnet rule, so the result does not hang on the machine's own address.
  s->remember_lan_address(paired, make_address("127.0.0.5"), f.clock->unix_now_ms());
  s->remember_lan_address(id_of(2), make_address("127.0.0.6"), f.clock->unix_now_ms());
  // Unpaired since: a stranger whose entry is still in the book.
  s->pairing->records.lock()->erase(id_of(2));
  auto out = s->unicast_targets(false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to_string(), "127.0.0.5");
}

}  // namespace
}  // namespace pn::discovery
