// The seed-epoch exchange: the reconcile step both ends share, the
// responder's answer, and the initiator over a scripted sibling that
// answers the key exchange and then plays its lines on the sealed channel.
#include "services/seed_rotation/seed_epoch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/services/sessions/outbound/kex_peer.hpp"
#include "core/services/sessions/outbound/rig.hpp"
#include "domain/crypto/encoding.hpp"
#include "identity/rotation.hpp"
#include "identity/rotation_store.hpp"
#include "services/nearby/same_account/kex_responder.hpp"
#include "support/fake_wire.hpp"

namespace pn::seed_rotation {
namespace {

using namespace std::chrono_literals;
using outbound::test::KexDevice;
using outbound::test::OutboundRig;
using rotation::codec::VersionedU64;
using test::FakeWire;

// Ids are 64 characters long because a device id is the hex of a SHA-256 over the device's public
// key, as the exchange tests below compute it.
const std::string kWriter(64, 'a');
const std::string kPeer(64, 'b');

// Both leading fields take the rev and the writer is fixed, so two epochs of equal rev can differ
// only in `ts`.
VersionedU64 ep(std::uint64_t rev, std::int64_t ts = 100) { return {rev, rev, ts, kWriter}; }

// Only the roster version varies with the rev. The keys and `sig` are filler of fixed length, so
// these tests cover which records travel and in what order, not whether a record verifies.
control::AccountRotateWire record_at(std::uint64_t rev) {
  control::AccountRotateWire r;
  r.v = 1;
  r.new_account_pub = std::string(64, '1');
  r.removed_device_id = std::string(64, '2');
  r.new_roster_version = rotation::to_wire(ep(rev));
  r.rot_eph_pub = std::string(64, '3');
  r.sig = std::string(128, '4');
  return r;
}

// A rotation store in memory holding records of the given revs, at the last one's epoch.
class MemoryStore final : public EpochSource {
 public:
  // Goes through a real RotationStore, so the choice of newer records is the store's own and not a
  // copy made for the test.
  explicit MemoryStore(std::vector<std::uint64_t> revs) : store_("unused", file_of(revs)) {}
  Result<VersionedU64> epoch() override { return store_.epoch(); }
  Result<Records> records_newer_than(const VersionedU64& theirs) override { return store_.records_newer_than(theirs); }

 private:
  // Static because it runs while store_ is still being built. The revs must be given oldest first,
  // since the last one becomes the epoch; an empty list leaves the epoch at its default.
  static RotationFile file_of(const std::vector<std::uint64_t>& revs) {
    RotationFile f;
    for (auto rev : revs) f.records.push_back(record_at(rev));
    if (!revs.empty()) f.epoch = {revs.back(), revs.back(), 100, kWriter};
    return f;
  }
  RotationStore store_;
};

// Keeps the order of the records, so comparing the result also checks that they come oldest first.
std::vector<std::uint64_t> revs_of(const Records& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r.new_roster_version.rev);
  return out;
}

// The reconcile cases need a certificate only to be present: passing one is what marks the peer as
// pending the chain.
SignedCertBody some_cert() {
  static const KexDevice d(0x11, 0x31);
  return d.cert;
}

// Runs one side of the reconcile against each relation of the two revs. The side ahead delivers
// what the other lacks, the side behind waits for records, and equal revs exchange nothing.
TEST(SeedEpochReconcile, EachSideOfTheRevs) {
  struct Case {
    const char* name;
    std::uint64_t ours;
    VersionedU64 theirs;
    bool pending;
    std::vector<ControlMessage> peer_sends;
    // An absent value means no frame may go out at all, which is different from a frame with an
    // empty list.
    std::optional<std::vector<std::uint64_t>> sent;  // the records delivered, if any frame
    std::vector<std::uint64_t> returned;
    std::string error;
  };
  const auto frame = [](std::vector<std::uint64_t> revs) {
    control::AccountRotateFrame f;
    for (auto r : revs) f.records.push_back(record_at(r));
    return ControlMessage(std::move(f));
  };
  // With ours at 3 and theirs at 1, records 2 and 3 go out and nothing is returned; the other way
  // round, 2 and 3 are returned and nothing goes out. A pending peer must be strictly ahead, so
  // "pending, behind" is refused where an ordinary peer at rev 2 would have been sent record 3.
  const std::vector<Case> cases = {
      {"equal revs: nothing more", 3, ep(3), false, {}, std::nullopt, {}, ""},
      // An equal rev with an older ts is no reason to deliver.
      {"equal rev, older ts", 3, ep(3, 1), false, {}, std::nullopt, {}, ""},
      {"one behind gets the one newer record", 3, ep(2), false, {}, std::vector<std::uint64_t>{3}, {}, ""},
      {"two behind gets both, oldest first", 3, ep(1), false, {}, std::vector<std::uint64_t>{2, 3}, {}, ""},
      {"behind every kept record gets them all", 3, ep(0), false, {}, std::vector<std::uint64_t>{1, 2, 3}, {}, ""},
      {"we are behind: their records", 1, ep(3), false, {frame({2, 3})}, std::nullopt, {2, 3}, ""},
      {"we are behind: another kind", 1, ep(3), false, {ControlMessage(control::SeedEpoch{rotation::to_wire(ep(3))})},
       std::nullopt, {}, "seed-epoch: expected rotation records, got seed-epoch"},
      {"we are behind: silence", 1, ep(3), false, {}, std::nullopt, {},
       "seed-epoch: peer " + kPeer + " sent no rotation records in 10s"},
      {"pending, same rev", 3, ep(3), true, {}, std::nullopt, {},
       "rotation-heal: peer " + kPeer + " was admitted pending the chain but announced epoch rev 3 against ours 3 — refused"},
      {"pending, behind", 3, ep(2), true, {}, std::nullopt, {},
       "rotation-heal: peer " + kPeer + " was admitted pending the chain but announced epoch rev 2 against ours 3 — refused"},
      {"pending, ahead", 1, ep(2), true, {frame({2})}, std::nullopt, {2}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> kept;
    // Keeping every rev from 1 to ours makes the store's epoch the same as the ep(c.ours) passed
    // to the reconcile.
    for (std::uint64_t r = 1; r <= c.ours; ++r) kept.push_back(r);
    MemoryStore store(kept);
    OutboundRig rig;
    auto [near, far] = test::make_fake_link(rig.clock, rig.ctx.get_executor(), {}, {});
    // The peer's lines are queued before the reconcile starts, so only the silent peer makes it
    // wait.
    for (const auto& m : c.peer_sends) near->push_incoming(m);
    const auto start = rig.clock->monotonic_ms();
    auto got = rig.run(reconcile_epochs(store, near, *rig.clock, kPeer, ep(c.ours), c.theirs,
                                        c.pending ? std::optional(some_cert()) : std::nullopt),
                       500ms, 100);
    // There are two layers to check: the outer one says the run gave a result at all, the inner
    // one whether the reconcile succeeded.
    ASSERT_TRUE(got);
    if (!c.error.empty()) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().message(), c.error);
    } else {
      ASSERT_TRUE(*got) << got->error().message();
      EXPECT_EQ(revs_of(**got), c.returned);
    }
    // Checked for failing cases too: a refused peer must not have been sent any records before the
    // refusal.
    const auto out = near->delivered();
    if (c.sent) {
      ASSERT_EQ(out.size(), 1u);
      ASSERT_NE(out[0].get_if<control::AccountRotateFrame>(), nullptr);
      EXPECT_EQ(revs_of(out[0].get_if<control::AccountRotateFrame>()->records), *c.sent);
    } else {
      EXPECT_TRUE(out.empty());
    }
    // Timed on the rig's clock, so no real seconds pass. The lower bound shows that the full 10 s
    // were granted, and the upper one allows the 500 ms that was also passed to the run.
    if (c.error.find("sent no rotation records") != std::string::npos) {
      EXPECT_GE(rig.clock->monotonic_ms() - start, 10'000);
      EXPECT_LE(rig.clock->monotonic_ms() - start, 10'500);
    }
  }
}

// Ours is passed as rev 6 while the store keeps only 4 and 5, and the sibling is at 5. Since 6 is
// above 5 this side must deliver, but record 5 is not newer than epoch 5, so the list is empty.
// The frame still has to go out, because a side that is behind waits for one and fails after 10 s
// without it.
TEST(SeedEpochReconcile, TheSideAheadSendsAnEmptyListWhenNothingKeptIsNewer) {
  // Ahead by rev, but the newest kept record does not strictly win over the
  // sibling's epoch (the record that would have is trimmed away).
  MemoryStore store({4, 5});
  OutboundRig rig;
  auto [near, far] = test::make_fake_link(rig.clock, rig.ctx.get_executor(), {}, {});
  auto got = rig.run(reconcile_epochs(store, near, *rig.clock, kPeer, ep(6), ep(5), std::nullopt));
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->empty());
  ASSERT_EQ(near->delivered().size(), 1u);
  ASSERT_NE(near->delivered()[0].get_if<control::AccountRotateFrame>(), nullptr);
  EXPECT_TRUE(near->delivered()[0].get_if<control::AccountRotateFrame>()->records.empty());
}

// The order matters to the other end: the initiator takes the first line as the announce and fails
// on anything else, as the exchange failures below show. Here the store is at rev 2 and the peer
// at 1, so the announce says 2 and record 2 follows.
TEST(SeedEpochAnswer, AnnouncesOursBeforeDelivering) {
  MemoryStore store({1, 2});
  OutboundRig rig;
  auto [near, far] = test::make_fake_link(rig.clock, rig.ctx.get_executor(), {}, {});
  auto got = rig.run(answer_seed_epoch(store, near, *rig.clock, kPeer, rotation::to_wire(ep(1))));
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->empty());
  const auto out = near->delivered();
  ASSERT_EQ(out.size(), 2u);
  ASSERT_NE(out[0].get_if<control::SeedEpoch>(), nullptr);
  EXPECT_EQ(out[0].get_if<control::SeedEpoch>()->epoch.rev, 2u);
  EXPECT_EQ(revs_of(out[1].get_if<control::AccountRotateFrame>()->records), (std::vector<std::uint64_t>{2}));
}

// ---- the initiator -------------------------------------------------------

const KexDevice& me() {
  static const KexDevice d(0x11, 0x21, "me");
  return d;
}
const KexDevice& sibling() {
  static const KexDevice d(0x11, 0x31, "sibling");
  return d;
}

// After answering the key exchange the sibling reads our announce and sends `lines`.
boost::asio::awaitable<void> run_sibling(std::shared_ptr<FakeWire> wire, const KexDevice* who,
                                         std::vector<ControlMessage> lines, std::shared_ptr<std::vector<ControlMessage>> seen) {
  return outbound::test::run_sealed_sibling(std::move(wire), who, me().device_pub, std::move(lines), std::move(seen));
}

// What one exchange left behind: `result` is empty if the run gave none, `seen` is what the
// sibling read from us, and the time is on the rig's clock.
struct InitiatorRun {
  std::optional<Result<ExchangeResult>> result;
  std::vector<ControlMessage> seen;
  std::int64_t elapsed_ms = 0;
};

// Plays a whole exchange over a fake link, with the scripted sibling on the far end and the code
// under test on the near one. `who` must outlive the run, because the sibling's coroutine holds
// only a pointer to it; the callers pass static devices.
InitiatorRun run_initiator(MemoryStore& store, const KexDevice& who, std::vector<ControlMessage> lines,
                           std::string dialled) {
  OutboundRig rig;
  auto [near, far] = test::make_fake_link(rig.clock, rig.ctx.get_executor(), {.lan = true}, {.lan = true});
  // Shared with the detached coroutine, which therefore keeps the list alive for as long as it may
  // still write to it.
  auto seen = std::make_shared<std::vector<ControlMessage>>();
  // Has to be spawned before the run below, or nobody would answer the key exchange.
  boost::asio::co_spawn(rig.ctx, run_sibling(far, &who, std::move(lines), seen), boost::asio::detached);
  ExchangeInput in;
  in.identity = me().identity();
  // Trusting only our own account key decides how the other end is admitted: a device under the
  // same key is verified at once, one under another key is pending the chain.
  in.trusted_account_keys = {me().account_pub};
  const auto start = rig.clock->monotonic_ms();
  InitiatorRun out;
  out.result = rig.run(run_exchange_within_limit(store, near, *rig.clock, std::move(in), std::move(dialled)), 250ms, 200);
  out.elapsed_ms = rig.clock->monotonic_ms() - start;
  out.seen = *seen;
  return out;
}

ControlMessage announce(std::uint64_t rev) { return ControlMessage(control::SeedEpoch{rotation::to_wire(ep(rev))}); }

TEST(SeedEpochExchange, BehindTakesTheSiblingsRecords) {
  MemoryStore store({1});
  control::AccountRotateFrame frame{{record_at(2)}};
  auto run = run_initiator(store, sibling(), {announce(2), ControlMessage(frame)},
                           encoding::to_hex(crypto::sha256(sibling().device_pub)));
  ASSERT_TRUE(run.result);
  ASSERT_TRUE(*run.result) << run.result->error().message();
  // The id comes from the key the sibling proved, and it must match the dialled one; the first
  // failure case below dials another id.
  EXPECT_EQ((*run.result)->peer_device_id, encoding::to_hex(crypto::sha256(sibling().device_pub)));
  EXPECT_EQ(revs_of((*run.result)->records), (std::vector<std::uint64_t>{2}));
  EXPECT_FALSE((*run.result)->pending_cert);
  // Our announce went first, sealed, with our epoch.
  ASSERT_EQ(run.seen.size(), 1u);
  ASSERT_NE(run.seen[0].get_if<control::SeedEpoch>(), nullptr);
  EXPECT_EQ(run.seen[0].get_if<control::SeedEpoch>()->epoch.rev, 1u);
}

TEST(SeedEpochExchange, Failures) {
  const std::string sib = encoding::to_hex(crypto::sha256(sibling().device_pub));
  struct Case {
    const char* name;
    std::vector<ControlMessage> lines;
    std::string dialled;
    std::string error;
  };
  // In the first row the epochs are equal and the sibling behaves correctly, so only the dialled
  // id can make the exchange fail.
  const std::vector<Case> cases = {
      {"another device proved", {announce(1)}, std::string(64, 'c'), "seed-epoch: peer identity mismatch"},
      {"first line not an announce", {ControlMessage(control::AccountRotateFrame{})}, sib,
       "seed-epoch: expected an epoch announce, got account-rotate"},
      // The exchange's own limit, from its start, ends it before the 10 s wait for records.
      {"ahead but no records", {announce(5)}, sib,
       "seed-epoch: peer " + sib + " did not complete the exchange in 10s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store({1});
    auto run = run_initiator(store, sibling(), c.lines, c.dialled);
    ASSERT_TRUE(run.result);
    ASSERT_FALSE(*run.result);
    EXPECT_EQ(run.result->error().message(), c.error);
    // The bound is 10 s and the 250 ms passed to the run. A limit that started over after the
    // announce could end later than this.
    if (c.error.find("did not complete") != std::string::npos) EXPECT_LE(run.elapsed_ms, 10'250);
  }
}

// A sibling whose certificate is under an account key this device does not
// know yet is admitted pending the chain: it must be ahead.
TEST(SeedEpochExchange, ASiblingPendingTheChainMustBeAhead) {
  // The first seed differs from ours, so this certificate is under an account key missing from the
  // trusted list.
  static const KexDevice rotated(0x12, 0x31, "rotated");
  const std::string id = encoding::to_hex(crypto::sha256(rotated.device_pub));
  {
    // Both ends are at rev 1. For a verified sibling that would end quietly with no records, but a
    // pending one is refused with a certificate error.
    MemoryStore store({1});
    auto run = run_initiator(store, rotated, {announce(1)}, id);
    ASSERT_TRUE(run.result);
    ASSERT_FALSE(*run.result);
    EXPECT_EQ(run.result->error().kind(), ErrorKind::CertInvalid);
    EXPECT_EQ(run.result->error().message(),
              "rotation-heal: peer " + id + " was admitted pending the chain but announced epoch rev 1 against ours 1 — refused");
  }
  MemoryStore store({1});
  control::AccountRotateFrame frame{{record_at(2)}};
  auto run = run_initiator(store, rotated, {announce(2), ControlMessage(frame)}, id);
  ASSERT_TRUE(run.result);
  ASSERT_TRUE(*run.result) << run.result->error().message();
  EXPECT_EQ(revs_of((*run.result)->records), (std::vector<std::uint64_t>{2}));
  // The certificate is handed back unsettled, so the caller can verify it once the records have
  // been applied.
  ASSERT_TRUE((*run.result)->pending_cert);
  EXPECT_EQ(*(*run.result)->pending_cert, rotated.cert);
  // Once the chain moved this device to the sibling's key, the certificate settles.
  EXPECT_TRUE(reverify_pending_cert(rotated.account_pub, *(*run.result)->pending_cert, id));
}

// Both the key and the device id must match. The right key with another id fails on the device
// named, and a stranger's account key fails on the signature check.
TEST(SeedEpochPendingCert, ReverifiedUnderTheCurrentKey) {
  const std::string sib = encoding::to_hex(crypto::sha256(sibling().device_pub));
  EXPECT_TRUE(reverify_pending_cert(sibling().account_pub, sibling().cert, sib));
  auto other = reverify_pending_cert(sibling().account_pub, sibling().cert, std::string(64, 'c'));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "rotation-heal: the re-verified cert names a different device");
  static const KexDevice stranger(0x77, 0x78, "stranger");
  auto wrong_key = reverify_pending_cert(stranger.account_pub, sibling().cert, sib);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().kind(), ErrorKind::CertInvalid);
  // Finding the text at position 0 makes this a prefix check; the rest of the message is the
  // verifier's own reason and is left open.
  EXPECT_EQ(wrong_key.error().message().rfind("rotation-heal: peer " + sib + " cert still does not verify after the chain: ", 0), 0u);
}

}  // namespace
}  // namespace pn::seed_rotation
