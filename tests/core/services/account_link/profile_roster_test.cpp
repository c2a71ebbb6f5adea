/*
 * Checks how account data from other devices and from the server is merged into the local link.
 * Profile fields go through selection, merge and adoption; roster handles are folded into the
 * link; and a served roster is reduced to the entries the account key signed. The last test covers
 * the steps run after an account change, where one failure must not stop the next step. The cases
 * use plain values and a local io_context, without a session or a server.
 */
#include <gtest/gtest.h>

#include "session/account_change/account_change_service.hpp"
#include "services/account_link/link_state.hpp"
#include "services/account_link/roster.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace pn {
namespace {

// There are 70 fields for 64 places. The two profile fields are taken first, which leaves 62
// places for the 68 device fields, so the six with the lowest stamps (100 to 105) drop out. The
// result is then sorted by name, which puts "device." ahead of "profile.".
TEST(ProfileFields, GossipSendsNonDeviceFieldsThenTheNewestByName) {
  ProfileFields p;
  p.fields["profile.username"] = {"u", 1};
  p.fields["profile.emails"] = {"[]", 2};
  // Two-digit names keep name order and age order the same. The stamps lie far above the profile
  // fields' 1 and 2, so choosing by age alone would drop those two.
  for (int i = 0; i < 68; ++i) p.fields[fmt::format("device.d{:02}.os", i)] = {"os", static_cast<std::uint64_t>(100 + i)};
  auto sent = p.gossip_selection();
  ASSERT_EQ(sent.size(), 64u);
  EXPECT_EQ(sent.front().name, "device.d06.os");  // d00..d05 are the oldest six
  EXPECT_EQ(sent[61].name, "device.d67.os");
  EXPECT_EQ(sent[62].name, "profile.emails");
  EXPECT_EQ(sent[63].name, "profile.username");
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end(), [](auto& a, auto& b) { return a.name < b.name; }));
}

// Both sides hold the field with stamp 5, so the value decides: "b" beats "a". One side takes the
// entry, the other refuses it, and both end up equal whichever started.
TEST(ProfileFields, MergeEntriesNamesWhatChangedWhicheverSideStarts) {
  ProfileFields a, b;
  a.fields["profile.username"] = {"a", 5};
  b.fields["profile.username"] = {"b", 5};
  EXPECT_TRUE(a.merge_entries({{"profile.username", "b", 5}}, 10) == std::vector<std::string>{"profile.username"});
  EXPECT_TRUE(b.merge_entries({{"profile.username", "a", 5}}, 10).empty());
  EXPECT_EQ(a.fields, b.fields);
  // Refused for their names, although no older entry stands in the way: an empty device id, an id
  // containing a dot, an unknown device field and an id of 129 characters.
  EXPECT_TRUE(a.merge_entries({{"device..os", "x", 9}, {"device.a.b.os", "x", 9}, {"device.a.color", "x", 9},
                               {"device." + std::string(129, 'i') + ".os", "x", 9}},
                              10)
                  .empty());
}

TEST(ProfileFields, AdoptionRefreshesTheDerivedFieldsOnlyWhenSomethingChanged) {
  LinkState link;
  link.handles = {"old@x"};
  link.primary = "old@x";
  EXPECT_TRUE(account_link::adopt_profile_fields(
      link, {{"profile.username", "neo", 3}, {"profile.emails", R"( ["a@x","b@x"] )", 3}}, 10));
  EXPECT_EQ(link.username, "neo");
  EXPECT_EQ(link.handles, (std::vector<std::string>{"a@x", "b@x"}));
  EXPECT_FALSE(link.primary);
  // An entry already held with the same stamp and value is no change, so the link must come back
  // identical.
  const LinkState before = link;
  EXPECT_FALSE(account_link::adopt_profile_fields(link, {{"profile.username", "neo", 3}}, 10));
  EXPECT_EQ(link, before);
  // The newer stamp wins, so the field itself changes and the call reports it. Its text does not
  // parse as a list, and the derived handles keep their last good value.
  EXPECT_TRUE(account_link::adopt_profile_fields(link, {{"profile.emails", "not json", 4}}, 10));
  EXPECT_EQ(link.handles, before.handles);
}

// In the first call the first username is empty and ends the search, so "second" is not used, and
// a primary phone counts neither as a handle nor as the primary. In the second call two emails are
// flagged primary and the earlier one, b@x, wins.
TEST(RosterHandles, TheFirstUsernameEveryEmailAndTheFirstPrimary) {
  LinkState link;
  link.username = "kept";
  link.handles = {"kept@x"};
  account_link::apply_roster_handles(link, {{"", "username", false}, {"second", "username", false}, {"p@x", "phone", true}});
  EXPECT_EQ(link.username, "kept");
  EXPECT_EQ(link.handles, std::vector<std::string>{"kept@x"});
  EXPECT_FALSE(link.primary);
  account_link::apply_roster_handles(
      link, {{"neo", "username", false}, {"a@x", "email", false}, {"b@x", "email", true}, {"c@x", "email", true}});
  EXPECT_EQ(link.username, "neo");
  EXPECT_EQ(link.handles, (std::vector<std::string>{"a@x", "b@x", "c@x"}));
  EXPECT_EQ(link.primary, "b@x");
}

// Builds a certificate whose device id is the hash of its public key. The signer is the parameter
// that makes it genuine or forged. The payload must be complete before signing, because the
// signature covers its bytes.
server_contract::DeviceCert cert_signed_by(const crypto::Ed25519KeyPair& signer, const std::string& account_id,
                                           std::uint8_t device) {
  server_contract::DeviceCert c;
  crypto::PublicKey32 pub{};
  pub.fill(device);
  c.payload = {account_id, encoding::to_hex(crypto::sha256(pub)), encoding::base64_encode(pub), 1, "d", "desktop", 1};
  c.sig = server_contract::sign_base64(crypto::as_bytes(server_contract::cert_payload_bytes(c.payload)),
                                       signer.seed.span());
  return c;
}

TEST(VerifiedRoster, ForgedCertificatesAndRevocationsAreLeftOutWithoutError) {
  std::array<std::uint8_t, 32> a{}, f{};
  a.fill(1);
  f.fill(2);
  const auto account = crypto::ed25519_from_seed(a), forger = crypto::ed25519_from_seed(f);
  const std::string aid = encoding::to_hex(crypto::sha256(account.public_key));
  server_api::Roster served;
  served.version = 7;
  // Both name the same account, so the signature is what gives the first one away. With the forged
  // one in front, the survivor has index 1 here and index 0 in the result.
  served.devices = {cert_signed_by(forger, aid, 9), cert_signed_by(account, aid, 8)};
  for (const auto* signer : {&account, &forger}) {
    server_contract::Revocation r;
    r.payload = {aid, std::string(64, signer == &account ? '1' : '2'), 5, 6, 1};
    r.sig = server_contract::sign_base64(crypto::as_bytes(server_contract::revocation_payload_bytes(r.payload)),
                                         signer->seed.span());
    served.revocations.push_back(r);
  }
  served.handles = {{"neo", "username", false}};
  std::string asked_for;
  // Stands in for the server and notes what it was asked for. The coroutine reaches served and
  // asked_for by reference, so they have to outlive io.run().
  account_link::RosterGet get = [&](std::string account_id, server_api::SignedHeaders h)
      -> boost::asio::awaitable<server_api::ServerResult<server_api::Roster>> {
    asked_for = account_id + " " + std::to_string(h.ts);
    co_return served;
  };
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(
      io, account_link::fetch_verified_roster(get, account.public_key, "dev", crypto::SecretKey32(f), 100),
      boost::asio::use_future);
  // co_spawn only queues the work; it runs here, on this thread. Waiting on the future without
  // this would block forever.
  io.run();
  auto roster = fut.get();
  ASSERT_TRUE(roster);
  EXPECT_EQ(asked_for, aid + " 100");
  EXPECT_EQ(roster->version, 7u);
  ASSERT_EQ(roster->devices.size(), 1u);
  EXPECT_EQ(roster->devices[0], served.devices[1]);
  ASSERT_EQ(roster->revocations.size(), 1u);
  EXPECT_EQ(roster->revocations[0].payload.device_id, std::string(64, '1'));
  EXPECT_EQ(roster->handles.size(), 1u);
}

// The first two steps fail with different errors and the third still runs. Each failure is logged
// under its own wording, and the signalling error must not show up again as a heartbeat failure.
TEST(AccountChange, EachStepRunsWhateverTheOthersDid) {
  test::LogCapture logs;
  std::vector<std::string> ran;
  account_change::Steps steps;
  steps.register_device = [&]() -> Status {
    ran.push_back("register");
    return fail(ErrorKind::Transport, "server down");
  };
  steps.ensure_signal = [&]() -> Status {
    ran.push_back("signal");
    return fail(ErrorKind::Transport, "ws down");
  };
  steps.start_heartbeat = [&]() -> Status {
    ran.push_back("heartbeat");
    return {};
  };
  account_change::run_steps(steps);
  EXPECT_EQ(ran, (std::vector<std::string>{"register", "signal", "heartbeat"}));
  EXPECT_EQ(logs.with_message("register after an account change failed: transport error: server down").size(), 1u);
  EXPECT_EQ(logs.with_message("no WS after an account change: transport error: ws down").size(), 1u);
  EXPECT_TRUE(logs.with_message("no heartbeat after an account change: transport error: ws down").empty());
}

}  // namespace
}  // namespace pn
