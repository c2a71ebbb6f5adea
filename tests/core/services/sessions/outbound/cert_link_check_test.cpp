// The cert-link candidates gate over a fake host and a replay cache of its own.
#include "services/sessions/outbound/cert_link_check.hpp"

#include <gtest/gtest.h>

#include "core/services/sessions/outbound/rig.hpp"
#include "domain/crypto/encoding.hpp"
#include "services/sessions/outbound/offer_accept.hpp"
#include "support/fill_keys.hpp"

namespace pn::outbound {
namespace {

using namespace std::chrono_literals;

// 32 hex characters, the 16 bytes a session id must have.
const std::string kSidHex = "00112233445566778899aabbccddeeff";

// A host that lets everything through unless a flag says otherwise. `asked` records the identity,
// ACL and revocation queries in the order they come, and serve() counts the sessions that passed.
// The replay cache runs on the rig's clock, so advancing that clock ages its entries.
struct FakeCertLinkHost final : CertLinkHost {
  explicit FakeCertLinkHost(std::shared_ptr<Clock> c) : cache(std::move(c)) {}
  sessions::ReplayCache cache;
  bool hello_seen = false;
  bool allowed = true;
  bool revoked = false;
  std::vector<std::string> asked;
  int served = 0;
  std::optional<crypto::SecretKey32> key;

  Status local_identity() override {
    asked.push_back("identity");
    return {};
  }
  Status running_receiver() override { return {}; }
  bool hello_seen_recently(const std::array<std::uint8_t, 16>&) override { return hello_seen; }
  sessions::ReplayCache& candidates_cache() override { return cache; }
  bool friend_device_allowed(const std::string&) override {
    asked.push_back("acl");
    return allowed;
  }
  bool device_revoked(const std::string&) override {
    asked.push_back("revoked");
    return revoked;
  }
  // Keeps the key it was handed, so the test can compare it with one derived separately.
  boost::asio::awaitable<Status> serve(const CertLinkInput&, std::array<std::uint8_t, 16>, crypto::SecretKey32 k) override {
    ++served;
    key = k;
    co_return Status{};
  }
};

// A set friend_account puts the input on the friend lane; without it the peer counts as a device
// of our own account.
CertLinkInput input(std::string sid = kSidHex, std::optional<std::string> friend_account = std::nullopt) {
  CertLinkInput in;
  in.peer_device_id = std::string(64, 'b');
  in.session_id = std::move(sid);
  in.shared_secret = pn::test::key_of(0x5);
  in.peer_device_pub = pn::test::pub_of(0x6);
  in.own_device_pub = pn::test::pub_of(0x7);
  in.friend_account = std::move(friend_account);
  return in;
}

// Runs the gate to its end and flattens the two layers into one Status; a run that did not end
// becomes an error as well.
Status check(test::OutboundRig& rig, FakeCertLinkHost& host, CertLinkInput in) {
  auto got = rig.run(accept_cert_link_candidates(host, std::move(in)), 1ms, 1);
  EXPECT_TRUE(got);
  return got ? *got : fail(PnError::internal("did not end"));
}

// An id is refused for 300 seconds after it was admitted: at 299,999 ms it still is, one
// millisecond later it passes. The two refused tries in between do not extend the window, or the
// last step would fail.
TEST(CertLinkCheck, ReplayWindow) {
  test::OutboundRig rig;
  FakeCertLinkHost host(rig.clock);
  EXPECT_TRUE(check(rig, host, input()));
  auto again = check(rig, host, input());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(again.error().message(), "replayed cert-link candidates");
  rig.clock->advance(299'999ms);
  EXPECT_FALSE(check(rig, host, input()));
  rig.clock->advance(1ms);
  EXPECT_TRUE(check(rig, host, input()));
  // A session the key exchange admitted passes however often.
  host.hello_seen = true;
  // The id was admitted again a moment ago, so without hello_seen both calls would be refused as
  // replays.
  EXPECT_TRUE(check(rig, host, input()));
  EXPECT_TRUE(check(rig, host, input()));
  // The first call, the one after the window and the two with hello_seen; the two replays did not
  // reach serve().
  EXPECT_EQ(host.served, 4);
  const auto sid = *encoding::from_hex_array<16>(kSidHex);
  // Our own device key goes in first and the peer's second, matching input(), where 0x7 is our
  // side and 0x6 the peer.
  EXPECT_EQ(*host.key, derive_cert_link_key(pn::test::pub_of(0x7), pn::test::pub_of(0x6), sid, pn::test::key_of(0x5)));
}

// `asked` shows which list each lane relies on: a friend is checked against the ACL and not the
// revoked list, an own device the other way round. The 30-character id is refused before the host
// is asked anything.
TEST(CertLinkCheck, Gates) {
  struct Case {
    const char* name;
    CertLinkInput in;
    bool allowed, revoked;
    std::optional<std::string> error;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"30 hex characters", input(std::string(30, 'a')), true, false, "bad session id in a cert-link BLE candidates", {}},
      {"friend not allowed", input(kSidHex, "acct"), false, false,
       "friend session targets a device not in this friend's device ACL", {"identity", "acl"}},
      {"friend on the revoked list passes", input(kSidHex, "acct"), true, true, std::nullopt, {"identity", "acl"}},
      {"own device revoked", input(), true, true, "revoked device on the cert-link lane", {"identity", "revoked"}},
      {"own device, not in any ACL", input(), false, false, std::nullopt, {"identity", "revoked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row, because rows share one session id and a common replay cache would
    // refuse the later ones.
    test::OutboundRig rig;
    FakeCertLinkHost host(rig.clock);
    host.allowed = c.allowed;
    host.revoked = c.revoked;
    const Status s = check(rig, host, c.in);
    EXPECT_EQ(host.asked, c.asked);
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), ErrorKind::Protocol);
      EXPECT_EQ(s.error().message(), *c.error);
      EXPECT_EQ(host.served, 0);
    } else {
      EXPECT_TRUE(s);
      EXPECT_EQ(host.served, 1);
    }
  }
}

}  // namespace
}  // namespace pn::outbound
