// A remover's claim on the old account's synced fields, over an in-memory
// board that keeps the last write of each name: alone it goes ahead; a
// committed claim of another device is followed; a pending one outranks it
// or is waited for; claims that are not live or not signed by the old key
// do not count.
#include "session/account/rotation_claims.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/record/record.hpp"
#include "identity/keystore/generate.hpp"
#include "identity/rotation.hpp"

namespace pn::account {
namespace {

class Board final : public ClaimBoard {
 public:
  std::map<std::string, VersionedField> fields;
  int exchanges = 0;
  ServerResult<std::map<std::string, VersionedField>> exchange(const std::string& account_id,
                                                               std::map<std::string, VersionedField> push) override {
    EXPECT_EQ(account_id, expected_account);
    ++exchanges;
    if (refuse_after && exchanges > *refuse_after)
      return std::unexpected(ServerApiError::server("account_mismatch", "device belongs to another account", 403));
    for (auto& [name, f] : push) fields.insert_or_assign(name, std::move(f));
    return fields;
  }
  bool left(const std::string&) override { return has_left; }
  std::string expected_account;
  std::optional<int> refuse_after;  // exchanges after this many fail
  bool has_left = false;
};

AccountIdentity device_on(const crypto::Ed25519KeyPair& account, std::uint8_t n) {
  AccountIdentity id;
  id.account = account;
  id.account_id = key_id_hex(account.public_key);
  id.device_pub.fill(n);
  id.device_id = key_id_hex(id.device_pub);
  return id;
}

// A rotation by `writer` of the account `old`, at `ts`.
control::AccountRotateWire rotation_by(const AccountIdentity& writer, std::int64_t ts) {
  CertBody body;
  body.aid = writer.account.public_key;
  body.did = writer.device_pub;
  body.name = "d";
  body.type = "desktop";
  const std::vector<rotation::KeptDevice> kept{
      {writer.device_id, body, identity::keystore::generate_x25519_keypair().public_key}};
  return rotation::build_record(writer, crypto::generate_ed25519_keypair(), kept, std::string(64, 'c'),
                                {1, 1, ts, writer.device_id})
      .value();
}

void put_claim(Board& board, const AccountIdentity& writer, const control::AccountRotateWire& record,
               std::string state) {
  nlohmann::ordered_json v;
  v["state"] = std::move(state);
  v["record"] = nlohmann::ordered_json::parse(record::write(record));
  board.fields.insert_or_assign(std::string(kClaimPrefix) + writer.device_id,
                                VersionedField{std::move(v), 1, 0, writer.device_id});
}

std::string state_of(const Board& board, const AccountIdentity& who) {
  return board.fields.at(std::string(kClaimPrefix) + who.device_id).value.at("state").get<std::string>();
}

struct Rig {
  crypto::Ed25519KeyPair old_account = crypto::generate_ed25519_keypair();
  AccountIdentity me = device_on(old_account, 1);
  AccountIdentity other = device_on(old_account, 2);
  ManualClock clock{1'700'000'000'000};
  Board board;
  std::function<void()> on_sleep;
  RotationClaims claims{board, clock, [this](std::chrono::milliseconds d) {
                          clock.advance(d);
                          if (on_sleep) on_sleep();
                        }};
  Rig() { board.expected_account = me.account_id; }
};

TEST(RotationClaims, AloneTheRemovalGoesAheadAndItsClaimStands) {
  Rig rig;
  const auto mine = rotation_by(rig.me, rig.clock.unix_now_ms());
  auto claimed = rig.claims.claim(rig.me, mine);
  ASSERT_TRUE(claimed) << claimed.error().error.display();
  EXPECT_EQ(state_of(rig.board, rig.me), "pending");
  const auto committed = nlohmann::json::parse(claimed->committed);
  EXPECT_EQ(committed.at("state"), "committed");
  EXPECT_EQ(record::read<control::AccountRotateWire>(committed.at("record").dump()).value(), mine);
  rig.claims.withdraw(rig.me, mine);
  EXPECT_EQ(state_of(rig.board, rig.me), "withdrawn");
}

TEST(RotationClaims, AnotherDevicesCommittedRotationIsFollowedAndThisOneGivesWay) {
  Rig rig;
  const auto theirs = rotation_by(rig.other, rig.clock.unix_now_ms() - 5'000);
  put_claim(rig.board, rig.other, theirs, "committed");
  auto claimed = rig.claims.claim(rig.me, rotation_by(rig.me, rig.clock.unix_now_ms()));
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().error.message(), kConcurrentRemovalText);
  ASSERT_TRUE(claimed.error().follow);
  EXPECT_EQ(*claimed.error().follow, theirs);
  EXPECT_EQ(claimed.error().follow_from, rig.other.device_id);
  EXPECT_EQ(state_of(rig.board, rig.me), "withdrawn");
}

TEST(RotationClaims, APendingClaimDecidesByRank) {
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::int64_t their_ts;
    bool they_give_way;  // they take theirs back at the first wait
    bool goes_ahead;
  };
  for (const Case& c : {Case{"theirs outranks ours: ours gives way", now + 1, false, false},
                        Case{"ours outranks theirs, which is taken back", now - 1, true, true},
                        Case{"ours outranks theirs, which stays: the wait runs out", now - 1, false, false}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto theirs = rotation_by(rig.other, c.their_ts);
    put_claim(rig.board, rig.other, theirs, "pending");
    if (c.they_give_way) rig.on_sleep = [&] { put_claim(rig.board, rig.other, theirs, "withdrawn"); };
    auto claimed = rig.claims.claim(rig.me, rotation_by(rig.me, now));
    EXPECT_EQ(claimed.has_value(), c.goes_ahead);
    EXPECT_EQ(state_of(rig.board, rig.me), c.goes_ahead ? "pending" : "withdrawn");
    if (!claimed) {
      EXPECT_EQ(claimed.error().error.message(), kConcurrentRemovalText);
      EXPECT_FALSE(claimed.error().follow);
    }
  }
}

// The board failing while the claim waits: a device that took the other
// remover's rotation meanwhile (delivered over the LAN, say) is told of the
// other removal, not of a server failure.
TEST(RotationClaims, ABoardThatFailsWhileTheClaimWaits) {
  const std::int64_t now = 1'700'000'000'000;
  for (const bool left : {true, false}) {
    SCOPED_TRACE(left ? "this device followed the other rotation" : "the server failed");
    Rig rig;
    put_claim(rig.board, rig.other, rotation_by(rig.other, now - 1), "pending");
    rig.board.refuse_after = 1;
    rig.on_sleep = [&] { rig.board.has_left = left; };
    auto claimed = rig.claims.claim(rig.me, rotation_by(rig.me, now));
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().error.kind(), left ? ErrorKind::InvalidArgument : ErrorKind::Transport);
    if (left) EXPECT_EQ(claimed.error().error.message(), kConcurrentRemovalText);
    EXPECT_FALSE(claimed.error().follow);
  }
}

TEST(RotationClaims, ClaimsThatAreNotLiveOrNotSignedByTheOldKeyDoNotCount) {
  Rig rig;
  const std::int64_t now = rig.clock.unix_now_ms();
  // Pending long ago: its device stopped before installing it.
  put_claim(rig.board, rig.other, rotation_by(rig.other, now - 3'600'000), "pending");
  // Committed, but signed by another account's key.
  const AccountIdentity stranger = device_on(crypto::generate_ed25519_keypair(), 3);
  put_claim(rig.board, stranger, rotation_by(stranger, now - 1'000), "committed");
  // Written under another device's name.
  const AccountIdentity third = device_on(rig.old_account, 4);
  put_claim(rig.board, third, rotation_by(third, now + 10), "committed");
  rig.board.fields.at(std::string(kClaimPrefix) + third.device_id).writer = rig.other.device_id;
  EXPECT_TRUE(rig.claims.claim(rig.me, rotation_by(rig.me, now)));
}

}  // namespace
}  // namespace pn::account
