// Account rotation across three devices of one account, and the checks a
// received record goes through.
#include <fstream>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "identity/rotation.hpp"
#include "identity/rotation_store.hpp"
#include "platform/fs/private_file.hpp"
#include "domain/crypto/server_contract.hpp"
#include "session/account_move/device_removal.hpp"
#include "support/identity_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn {
namespace {

using device_removal::RemovalHost;
using device_removal::RemovalRequest;

// Records what a rotation asks of its host instead of acting on it. run_moves only counts, so a
// move stays in the list as it was recorded and a test can inspect it afterwards.
class TestHost final : public RemovalHost {
 public:
  std::vector<device_removal::ReceiverRotationNotice> notices;
  int roster_notifications = 0;
  int account_changes = 0;
  int runs = 0;
  std::vector<account_move::Move> moves;

  void replace_rotation_notices(const device_removal::ReceiverRotationNotice& n) override { notices.push_back(n); }
  void notify_roster_listener() override { ++roster_notifications; }
  Status record_move(account_move::Move move) override {
    moves.push_back(std::move(move));
    return {};
  }
  void discard_move(const std::string& to) override {
    std::erase_if(moves, [&](const account_move::Move& m) { return m.to == to; });
  }
  void run_moves(const std::string&) override { ++runs; }
  void account_changed() override { ++account_changes; }
  // This 4 is what the revocations in a move must carry as their roster version.
  std::int64_t roster_version() override { return 4; }
};

// One device with its own data directory and roster cache. Members share the clock but no account
// state in memory, so a rotation made by one reaches another only when a test passes its records
// to install().
struct Member {
  test::Device device;
  // Held by pointer, so the cache keeps its address when the Member is moved into the fixture's
  // vector.
  std::unique_ptr<RosterCache> cache = std::make_unique<RosterCache>("roster lock");

  std::shared_ptr<RosterStore> roster() { return roster::open_cached(*cache, device.data_dir, *device.identity).value(); }
  // Treats the records as received from another device. The result is the number installed, or the
  // error of the record that stopped the call, even if earlier ones were installed. The label
  // "sibling" comes back as the peer field of the rejection log.
  Result<std::size_t> install(const std::vector<control::AccountRotateWire>& records) {
    rotation::InstallContext ctx{*device.identity, *cache, {}, {}};
    return rotation::install_rotation(ctx, records, "sibling");
  }
  // The raw file, for checking that a refused operation left the stored keys exactly as they were.
  std::string keystore_bytes() const { return fs_util::read_file(device.data_dir / "keystore.bin").value(); }
};

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "b", "c"}) {
      Member m;
      m.device = test::Device::open(dir_ / name, dir_ / (std::string(name) + "-config"), clock_);
      // All three join from the same seed, which makes them devices of one account. The name ends
      // up in the device's certificate.
      m.device.join(seed_.span(), name);
      members_.push_back(std::move(m));
    }
    // Every device knows every other's certificate.
    for (auto& m : members_) {
      // remove() fills its request from the acting device's roster, and a removal of a device that
      // is not in the roster is refused, so the certificates have to be there before any test
      // starts.
      for (auto& other : members_) {
        if (&m == &other) continue;
        auto cert = other.device.identity->self_cert().value();
        ASSERT_TRUE(m.roster()->add_cert(cert.body, cert.sig, 1, clock_->unix_now_ms()).value());
      }
    }
  }
  Member& a() { return members_[0]; }
  Member& b() { return members_[1]; }
  Member& c() { return members_[2]; }

  // Builds the request for who to remove target. The rotation keys cover each member but who,
  // whose own key the rotation finds without the request. The target's key is included as well,
  // yet gets no sealed entry. Tests that need a bad request start from this one and change a
  // single part.
  RemovalRequest remove(Member& who, Member& target) {
    RemovalRequest r;
    r.removed_device_id = target.device.device_id();
    for (const auto& e : who.roster()->list_devices()) r.roster_devices.push_back({e.cert_cbor, e.cert_sig});
    for (auto& m : members_) {
      if (&m != &who) r.rotation_keys[m.device.device_id()] = m.device.x25519_pub();
    }
    return r;
  }

  test::TempDir dir_;
  // Time stands still unless a test moves it, so timestamps and deadlines can be compared exactly.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
  crypto::SecretKey32 seed_ = test::seed_of(0x31);
  std::vector<Member> members_;
};

TEST_F(RotationTest, RemovingADeviceRotatesTheAccountForTheKeptOnes) {
  // Derived from the seed up front, because after the rotation the keystore reports the new
  // account key.
  const auto old_pub = crypto::ed25519_from_seed(seed_.span()).public_key;
  auto host = std::make_shared<TestHost>();
  test::LogCapture logs;
  // With a recovery phrase set up, the old account's escrow is led to the new seed.
  const auto entropy = test::seed_of(0x42);
  ASSERT_TRUE(a().device.keystore->set_recovery({crypto::SecretArray<16>(entropy.span().first<16>()), true, 7}));

  // Rotates on A with C as the device to drop. On return A itself is already switched over; B and
  // C still have the old key until they are handed the record.
  auto account = device_removal::rotate_account_identity(*a().device.identity, *a().cache, host, remove(a(), c()));
  ASSERT_TRUE(account.has_value()) << account.error().display();
  const auto applied = logs.with_message("account-seed rotation APPLIED");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].field("peer"), a().device.device_id());
  EXPECT_EQ(applied[0].field("epoch"), "1");

  // This device: the new account key everywhere.
  const auto new_id = a().device.keystore->account_identity().value();
  EXPECT_EQ(*account, new_id.account_id);
  EXPECT_NE(new_id.account.public_key, old_pub);
  EXPECT_EQ(a().device.identity->account_id(), *account);
  // The certificate is issued anew for the new account key, and the device name is carried over
  // from the old one.
  const auto a_body = CertBody::from_cbor(a().device.identity->self_cert()->body).value();
  EXPECT_EQ(a_body.aid, new_id.account.public_key);
  EXPECT_EQ(a_body.name, "a");
  auto a_store = RotationStore::open(a().device.data_dir, *a().device.identity).value();
  // The store started at epoch zero, so the first rotation gets value 1 and rev 1, the manual
  // clock's time, and the acting device as writer.
  EXPECT_EQ(a_store.epoch(), (rotation::VersionedU64{1, 1, 1'700'000'000'000, a().device.device_id()}));
  EXPECT_EQ(a_store.retired(), std::vector<std::string>{encoding::to_hex(old_pub)});
  EXPECT_EQ(host->account_changes, 1);
  EXPECT_EQ(host->roster_notifications, 1);
  ASSERT_EQ(host->notices.size(), 1u);
  EXPECT_EQ(host->notices[0].old_account_pub, old_pub);
  EXPECT_EQ(host->notices[0].kept_device_pubs,
            (std::vector<crypto::PublicKey32>{a().device.device_pub(), b().device.device_pub()}));
  EXPECT_EQ(host->notices[0].removed_device_pub, c().device.device_pub());
  // The clock has not moved since the call, so now plus 60'000 ms is the exact deadline: one
  // minute after the rotation.
  EXPECT_EQ(host->notices[0].deadline_ms, clock_->monotonic_ms() + 60'000);

  // The roster holds the kept devices, re-signed under the new key.
  const auto roster = a().roster()->snapshot();
  EXPECT_EQ(roster.entries.size(), 2u);
  EXPECT_TRUE(roster.entries.contains(b().device.device_id()));
  EXPECT_FALSE(roster.entries.contains(c().device.device_id()));

  // What the rotation leaves, written before it was installed and then run:
  // the old account's escrow and C's revocation there, signed by the old
  // key, this device's release from it, and the record for B (C is
  // removed, A is this device), whether or not B is reachable now.
  ASSERT_EQ(host->moves.size(), 1u);
  EXPECT_EQ(host->runs, 1);
  const auto& move = host->moves[0];
  const std::string old_id = key_id_hex(old_pub);
  EXPECT_EQ(move.from, old_id);
  EXPECT_EQ(move.to, *account);
  EXPECT_EQ(move.rev, 1u);
  EXPECT_EQ(move.removed, c().device.device_id());
  EXPECT_TRUE(move.escrow_from);
  EXPECT_TRUE(move.escrow_to);
  // Still false because this host only counts the run and carries nothing out.
  EXPECT_FALSE(move.registered);
  EXPECT_EQ(move.deliver, std::vector<std::string>{b().device.device_id()});
  ASSERT_TRUE(move.revoke_removed);
  for (const auto* r : {&*move.revoke_removed, &move.release}) {
    EXPECT_EQ(r->payload.account_id, old_id);
    EXPECT_EQ(r->payload.roster_version, 4);
    EXPECT_TRUE(server_contract::verify_revocation(*r, old_pub));
  }
  EXPECT_EQ(move.revoke_removed->payload.device_id, c().device.device_id());
  EXPECT_EQ(move.release.payload.device_id, a().device.device_id());
  const auto records = RotationStore::open(a().device.data_dir, *a().device.identity)->records();
  ASSERT_EQ(records.size(), 1u);
  // One entry for A, which seals one to itself as well, and one for B. C is removed and has none.
  EXPECT_EQ(records[0].sealed.size(), 2u);

  // B installs it: its certificate now carries the new account key.
  EXPECT_EQ(b().install(records), 1u);
  const auto b_body = CertBody::from_cbor(b().device.identity->self_cert()->body).value();
  EXPECT_EQ(b_body.aid, new_id.account.public_key);
  // The record carries the new seed only inside its sealed entries, so equal seeds show that B
  // opened its own entry.
  EXPECT_EQ(b().device.keystore->account_identity()->account.seed, new_id.account.seed);
  EXPECT_EQ(b().device.identity->account_id(), *account);
  // And it reopens from disk as the same identity.
  auto b_again = test::Device::open(b().device.data_dir, dir_ / "b-config", clock_);
  EXPECT_EQ(b_again.identity->record(), b().device.identity->record());

  // C is refused and unchanged.
  const auto c_before = c().keystore_bytes();
  // C gets the very record that B accepted. It is refused because C finds its own id as the
  // removed device, and neither the keystore file nor the certificate may change on the way to
  // that answer.
  auto refused = c().install(records);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::CertInvalid);
  EXPECT_EQ(refused.error().message(), "account-rotate removes self — rejected");
  EXPECT_EQ(c().keystore_bytes(), c_before);
  EXPECT_EQ(CertBody::from_cbor(c().device.identity->self_cert()->body)->aid, old_pub);

  // The same record again is a replay.
  const auto b_before = b().keystore_bytes();
  logs.clear();
  // B now trusts the new key, so the signature by the old one would fail too. That the message
  // speaks of the version shows that the version is compared first: {1, 1, ...} does not beat an
  // epoch of {1, 1, ...}.
  auto replay = b().install(records);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().message(), "account-rotate newRosterVersion does not strictly win LWW (stale/replay)");
  EXPECT_EQ(b().keystore_bytes(), b_before);
  const auto rejected = logs.with_message("rotation record REJECTED: " + replay.error().display());
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].field("peer"), "sibling");
  EXPECT_EQ(rejected[0].field("epoch"), "1");
}

TEST_F(RotationTest, RecordsApplyInOrderAndTheFirstFailureStopsTheRest) {
  // An empty list is a success that installs nothing, not an error.
  EXPECT_EQ(b().install({}), 0u);
  auto first = std::make_shared<TestHost>();
  ASSERT_TRUE(device_removal::rotate_account_identity(*a().device.identity, *a().cache, first, remove(a(), c())));
  const auto one = RotationStore::open(a().device.data_dir, *a().device.identity)->records().at(0);
  // A second rotation, signed by the key the first one made.
  const std::vector<rotation::KeptDevice> kept{
      {b().device.device_id(), CertBody::from_cbor(b().device.identity->self_cert()->body).value(),
       b().device.x25519_pub()}};
  const auto next = crypto::generate_ed25519_keypair();
  // A's keystore already holds the key made by the first rotation, so that key signs here. Rev 2
  // beats the rev 1 B will have after the first record. C serves again as the removed id, since a
  // record needs one.
  const auto two = rotation::build_record(a().device.keystore->account_identity().value(), next, kept,
                                          c().device.device_id(),
                                          {2, 2, clock_->unix_now_ms(), a().device.device_id()})
                       .value();

  // Out of order: the later record fails at its signature, nothing applies.
  auto swapped = b().install({two, one});
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().message(), "account-rotate signature invalid under trusted old account key (a/e)");
  EXPECT_EQ(RotationStore::open(b().device.data_dir, *b().device.identity)->epoch().rev, 0u);

  // A refused record in the middle stops the call; the one before it stays.
  auto broken = two;
  // Swapping one hex digit for another keeps the signature well formed, so the record gets past
  // the format check and fails at verification.
  broken.sig[0] = broken.sig[0] == '0' ? '1' : '0';
  // The first record is installed and the second fails, so the third is never reached. The caller
  // sees only the error, although B has moved on to rev 1.
  auto stopped = b().install({one, broken, two});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "account-rotate signature invalid under trusted old account key (a/e)");
  EXPECT_EQ(RotationStore::open(b().device.data_dir, *b().device.identity)->epoch().rev, 1u);
  // The same record that failed when it came first now passes: B trusts the key that signed it,
  // and rev 2 beats rev 1.
  EXPECT_EQ(b().install({two}), 1u);
  EXPECT_EQ(b().device.identity->account_id(), key_id_hex(next.public_key));
}

TEST_F(RotationTest, AFailedCertificateWritePutsTheOldSeedBack) {
  auto host = std::make_shared<TestHost>();
  ASSERT_TRUE(device_removal::rotate_account_identity(*a().device.identity, *a().cache, host, remove(a(), c())));
  const auto records = RotationStore::open(a().device.data_dir, *a().device.identity)->records();
  // Both are taken before the first attempt and serve both failures below, each of which must
  // leave B on the old account.
  const auto seed_before = b().device.keystore->account_identity()->account.seed;
  const auto record_before = b().device.identity->record();
  test::LogCapture logs;

  // A rotation store that cannot be written: it is written first, so
  // nothing changes and the failure is reported, not as a refusal. (The
  // directory in its place cannot even be set aside: every free set-aside
  // name is taken and the last one is a directory too.)
  std::filesystem::create_directories(b().device.data_dir / "rotations.bin" / "inner");
  // Collects each path that gets blocked, so that all of them can be removed before the second
  // failure is set up.
  std::vector<std::filesystem::path> taken{b().device.data_dir / "rotations.bin"};
  // The first name has no number and the rest count from 2: rotations.bin.corrupt, then .corrupt.2
  // up to .corrupt.8. Plain files are enough to make these names taken; the ninth follows below as
  // a non-empty directory.
  for (int n = 1; n <= 8; ++n) {
    taken.push_back(b().device.data_dir /
                    (n == 1 ? std::string("rotations.bin.corrupt") : "rotations.bin.corrupt." + std::to_string(n)));
    std::ofstream(taken.back()) << "x";
  }
  taken.push_back(b().device.data_dir / "rotations.bin.corrupt.9");
  std::filesystem::create_directories(taken.back() / "inner");
  auto unstored = b().install(records);
  ASSERT_FALSE(unstored.has_value());
  EXPECT_TRUE(unstored.error().message().starts_with("rename rotations: ")) << unstored.error().message();
  EXPECT_EQ(b().device.keystore->account_identity()->account.seed, seed_before);
  EXPECT_EQ(b().device.identity->record(), record_before);
  // A rejection in the log means that the record itself was bad. A disk error says nothing about
  // the record, so it is returned to the caller without that entry, and the same record can be
  // tried again.
  EXPECT_TRUE(logs.with_message("rotation record REJECTED: " + unstored.error().display()).empty());
  EXPECT_TRUE(logs.with_message("account-seed rotation APPLIED").empty());
  // Clears the way for the store, so that the next attempt gets past the record and the seed and
  // fails only at the certificate.
  for (const auto& p : taken) std::filesystem::remove_all(p);

  // A directory where B's temporary certificate file goes: the write fails.
  const auto blocker = b().device.data_dir / fmt::format("self_cert.bin.tmp.{}", ::getpid());
  std::filesystem::create_directories(blocker / "inner");
  auto r = b().install(records);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("create self-cert tmp: ")) << r.error().message();
  // The seed is written before the certificate, so by the time of this failure the new one had
  // been stored and had to be put back. Otherwise B would hold a new key beside a certificate for
  // the old account.
  EXPECT_EQ(b().device.keystore->account_identity()->account.seed, seed_before);
  EXPECT_EQ(b().device.identity->record(), record_before);
  EXPECT_TRUE(logs.with_message("rotation record REJECTED: " + r.error().display()).empty());
  // B reopens under the old account; the record it stored first finishes
  // the install once the certificate can be written.
  auto reopened = test::Device::open(b().device.data_dir, dir_ / "b-config", clock_);
  EXPECT_EQ(reopened.identity->record(), record_before);
  std::filesystem::remove_all(blocker);
  // True means that an install was completed. It works from the stored record alone, without the
  // record being passed in again; the second call below returns false because nothing is left to
  // do.
  EXPECT_EQ(rotation::finish_interrupted_install(*reopened.identity), true);
  EXPECT_EQ(reopened.identity->account_id(), a().device.identity->account_id());
  EXPECT_EQ(rotation::finish_interrupted_install(*reopened.identity), false);
}

// A kill after each file the install writes leaves what was on disk then;
// reopened, the device is on one key with its record, or on the old one
// with none, and holds the record to hand on to a sibling.
TEST_F(RotationTest, AnInstallKilledAtAnyWriteReopensOnOneKeyWithItsRecord) {
  auto host = std::make_shared<TestHost>();
  ASSERT_TRUE(device_removal::rotate_account_identity(*a().device.identity, *a().cache, host, remove(a(), c())));
  const auto records = RotationStore::open(a().device.data_dir, *a().device.identity)->records();
  const std::string old_account = *b().device.identity->account_id();
  const std::string new_account = *a().device.identity->account_id();

  std::vector<std::string> steps;
  // Copies both of B's directories as they are at this moment, which is what a process killed here
  // would leave behind. The step name becomes part of the directory name, so the copies do not
  // overwrite each other.
  auto snapshot = [&](const std::string& step) {
    std::filesystem::create_directories(dir_ / ("kill-" + step));
    for (const char* part : {"data", "config"}) {
      // The conversion to std::string makes this a comparison of text; two char pointers would be
      // compared by address.
      const auto from = part == std::string("data") ? b().device.data_dir : dir_ / "b-config";
      std::filesystem::copy(from, dir_ / ("kill-" + step) / part, std::filesystem::copy_options::recursive);
    }
    steps.push_back(step);
  };
  snapshot("before");
  // The last member is called after each write with the name of the step just finished, and the
  // copy is made inside that call, before the next write starts.
  rotation::InstallContext ctx{*b().device.identity, *b().cache, {}, {},
                               [&](std::string_view step) { snapshot(std::string(step)); }};
  ASSERT_EQ(rotation::install_rotation(ctx, records, "sibling").value(), 1u);
  // Fixes the order of the writes. The record has to come first: if the process dies before the
  // seed or the certificate is written, the record on disk is what the install is finished from.
  EXPECT_EQ(steps, (std::vector<std::string>{"before", "record", "seed", "cert"}));

  for (const auto& step : steps) {
    SCOPED_TRACE(step);
    auto dev = test::Device::open(dir_ / ("kill-" + step) / "data", dir_ / ("kill-" + step) / "config", clock_);
    // Asks only that the call succeeds, not whether it did any work: in "before" there is no
    // stored record, so there is nothing to finish.
    ASSERT_TRUE(rotation::finish_interrupted_install(*dev.identity));
    auto store = RotationStore::open(dev.data_dir, *dev.identity).value();
    const auto keys = dev.keystore->account_identity().value();
    const auto cert = CertBody::from_cbor(dev.identity->self_cert()->body).value();
    // The rule for each copy: the key in the keystore and the key in the certificate are the same
    // one. In the "seed" copy they differ on disk until the call above has run.
    EXPECT_EQ(cert.aid, keys.account.public_key);
    // The only copy without a record, so the only one that stays on the old account. From "record"
    // onward the device must end up on the new one, even where seed and certificate were still old
    // on disk.
    if (step == "before") {
      EXPECT_EQ(dev.identity->account_id(), old_account);
      EXPECT_TRUE(store.records().empty());
      continue;
    }
    EXPECT_EQ(dev.identity->account_id(), new_account);
    EXPECT_EQ(store.records(), records);
    EXPECT_EQ(store.epoch(), rotation::from_wire(records[0].new_roster_version));
    // The zero version is older than the installed record, so a sibling that knows of no rotation
    // would be given it.
    EXPECT_EQ(store.records_newer_than({}), records);
  }
}

TEST_F(RotationTest, TheRemovalRefusesBeforeChangingAnything) {
  auto host = std::make_shared<TestHost>();
  const auto before = a().keystore_bytes();
  // Runs the removal on A and expects this exact refusal. The keystore must be byte for byte the
  // same and no rotation file may exist, so a check that ran only after the first write would be
  // caught here.
  auto expect_refusal = [&](RemovalRequest req, ErrorKind kind, const std::string& text) {
    auto r = device_removal::rotate_account_identity(*a().device.identity, *a().cache, host, req);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().message(), text);
    EXPECT_EQ(a().keystore_bytes(), before);
    EXPECT_FALSE(std::filesystem::exists(a().device.data_dir / "rotations.bin"));
  };
  auto no_key = remove(a(), c());
  // B would be kept but could not be sent the new seed, so the rotation is refused as a whole
  // rather than leaving B behind on the old account.
  no_key.rotation_keys.erase(b().device.device_id());
  expect_refusal(no_key, ErrorKind::InvalidArgument,
                 "cannot rotate the account key: no published rotation key for " + b().device.device_id() +
                     " — those devices must reach the server once before a removal");

  auto self = remove(a(), c());
  self.removed_device_id = a().device.device_id();
  expect_refusal(self, ErrorKind::InvalidArgument, "cannot remove self via remove_device — use wipe_account");

  auto unknown = remove(a(), c());
  // Has the form of a device id, so it is the lookup in the roster that turns it down.
  unknown.removed_device_id = std::string(64, '7');
  expect_refusal(unknown, ErrorKind::UnknownDevice, "device " + std::string(64, '7') + " not in roster");

  auto shared_key = remove(a(), c());
  // A device finds its sealed entry by its rotation key, so two kept devices with one key could
  // not be told apart. The message names the smaller id first; the ids are not fixed in the test,
  // hence min and max.
  shared_key.rotation_keys[b().device.device_id()] = a().device.x25519_pub();
  expect_refusal(shared_key, ErrorKind::InvalidArgument,
                 fmt::format("cannot rotate the account key: {} and {} publish the same rotation key",
                             std::min(a().device.device_id(), b().device.device_id()),
                             std::max(a().device.device_id(), b().device.device_id())));
  EXPECT_TRUE(host->notices.empty());
}

TEST_F(RotationTest, ARevokedDeviceNeedsNoKeyAndGetsNoEntry) {
  auto host = std::make_shared<TestHost>();
  auto req = remove(a(), c());
  // A revoked device is not among the kept ones, so its missing key, which stops the rotation in
  // the test above, does not matter here.
  req.revoked.insert(b().device.device_id());
  req.rotation_keys.erase(b().device.device_id());
  ASSERT_TRUE(device_removal::rotate_account_identity(*a().device.identity, *a().cache, host, req).has_value());
  auto records = RotationStore::open(a().device.data_dir, *a().device.identity)->records();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].sealed.size(), 1u);  // this device's own entry only
  EXPECT_EQ(records[0].sealed[0].x25519_pub, encoding::to_hex(a().device.x25519_pub()));
  // B is not the removed device and the record is validly signed, so the refusal comes from the
  // missing entry. Being left out of the sealed set is enough to keep a device from the new key.
  EXPECT_EQ(b().install(records).error().message(), "no sealed entry for this device — not in kept set (b)");
}

// Checks a single record without installing it. The record is built straight from A's keys, so A
// and B both stay on the old account, and open_record gets B's identity and epoch as arguments.
class RecordChecks : public RotationTest {
 protected:
  void SetUp() override {
    RotationTest::SetUp();
    me_ = b().device.keystore->account_identity().value();
    // The order matters to a later test, which takes kept_[1] as B's entry.
    kept_ = {{a().device.device_id(), CertBody::from_cbor(a().device.identity->self_cert()->body).value(),
              a().device.x25519_pub()},
             {b().device.device_id(), CertBody::from_cbor(b().device.identity->self_cert()->body).value(),
              b().device.x25519_pub()}};
    record_ = build(version_).value();
  }
  // Uses the same new account key on each call, but a fresh ephemeral key, so two records built
  // for one version still differ.
  Result<control::AccountRotateWire> build(const rotation::VersionedU64& v) {
    const auto old = a().device.keystore->account_identity().value();
    return rotation::build_record(old, new_account_, kept_, c().device.device_id(), v);
  }
  // With the zero epoch as default a record cannot fail on its version, which leaves the other
  // checks to decide.
  Result<rotation::OpenedRecord> open(const control::AccountRotateWire& r,
                                      const rotation::VersionedU64& epoch = {0, 0, 0, ""}) {
    return rotation::open_record(r, me_, b().device.device_id(), epoch);
  }

  crypto::Ed25519KeyPair new_account_ = crypto::generate_ed25519_keypair();
  rotation::VersionedU64 version_{5, 5, 100, "writer"};
  AccountIdentity me_;
  std::vector<rotation::KeptDevice> kept_;
  control::AccountRotateWire record_;
};

TEST_F(RecordChecks, AReceivedRecordOpensOnlyWhenEveryCheckPasses) {
  auto opened = open(record_);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->new_account_pub, new_account_.public_key);
  EXPECT_EQ(opened->new_seed, new_account_.seed);

  // Another device's envelope may change without harm to ours.
  auto other_env = record_;
  for (auto& e : other_env.sealed) {
    // The signature covers the entries' rotation keys but not their envelopes. A changed envelope
    // therefore shows only when the device it is meant for tries to open it.
    if (e.x25519_pub != encoding::to_hex(b().device.x25519_pub())) e.env[0] = e.env[0] == '0' ? '1' : '0';
  }
  EXPECT_TRUE(open(other_env).has_value());
  // The entries in another order sign the same message.
  auto reordered = record_;
  std::reverse(reordered.sealed.begin(), reordered.sealed.end());
  EXPECT_TRUE(open(reordered).has_value());

  // Changes a copy, so each case differs from the valid record in one respect and record_ stays
  // whole for the next.
  auto with = [&](auto change) {
    auto r = record_;
    change(r);
    return r;
  };
  // Finds B's entry by its key. The entries are sorted by key and the keys vary from run to run,
  // so B's may be at either index.
  auto mine = [&](control::AccountRotateWire& r) -> control::SealedEntryWire& {
    for (auto& e : r.sealed)
      if (e.x25519_pub == encoding::to_hex(b().device.x25519_pub())) return e;
    return r.sealed.front();
  };
  struct Case {
    const char* name;
    control::AccountRotateWire record;
    rotation::VersionedU64 epoch;
    ErrorKind kind;
    std::string text;
  };
  const rotation::VersionedU64 none{0, 0, 0, ""};
  // Rev, ts and writer equal those of version_ and only value differs, 9 against 5. The record has
  // to win strictly and value does not count, so this is a tie and is refused.
  const rotation::VersionedU64 tie{9, 5, 100, "writer"};
  // Older refers to the record: its rev 5 loses to 6 here, although its ts and writer are the
  // greater ones. Rev is compared before them.
  const rotation::VersionedU64 older{0, 6, 0, ""};
  // Wrong lengths and bad hex are Protocol errors, while a well-formed record that must not be
  // accepted is CertInvalid. Renaming the removed device to B breaks the signature too, yet the
  // expected text is the self-removal one, so that check runs before the signature. A removed id
  // of 63 characters has no format error of its own and fails as a changed message.
  const Case cases[] = {
      {"sig", with([](auto& r) { r.sig.pop_back(); }), none, ErrorKind::Protocol, "account-rotate: malformed sig"},
      {"x25519Pub", with([](auto& r) { r.sealed[0].x25519_pub += "00"; }), none, ErrorKind::Protocol,
       "account-rotate: malformed sealed x25519Pub"},
      {"env", with([](auto& r) { r.sealed[0].env += "z"; }), none, ErrorKind::Protocol,
       "account-rotate: malformed sealed env"},
      {"newAccountPub", with([](auto& r) { r.new_account_pub = "00"; }), none, ErrorKind::Protocol,
       "account-rotate: malformed newAccountPub"},
      {"rotEphPub", with([](auto& r) { r.rot_eph_pub.clear(); }), none, ErrorKind::Protocol,
       "account-rotate: malformed rotEphPub"},
      {"sig of 65 bytes", with([](auto& r) { r.sig += "00"; }), none, ErrorKind::Protocol,
       "account-rotate: malformed sig"},
      {"duplicated entry changes the signed set", with([](auto& r) { r.sealed.push_back(r.sealed[0]); }), none,
       ErrorKind::CertInvalid, "account-rotate signature invalid under trusted old account key (a/e)"},
      {"self", with([&](auto& r) { r.removed_device_id = b().device.device_id(); }), none, ErrorKind::CertInvalid,
       "account-rotate removes self — rejected"},
      {"63-character removed id", with([](auto& r) { r.removed_device_id.pop_back(); }), none, ErrorKind::CertInvalid,
       "account-rotate signature invalid under trusted old account key (a/e)"},
      {"version changed", with([](auto& r) { r.new_roster_version.rev += 1; }), none, ErrorKind::CertInvalid,
       "account-rotate signature invalid under trusted old account key (a/e)"},
      {"tie with a larger value", record_, tie, ErrorKind::CertInvalid,
       "account-rotate newRosterVersion does not strictly win LWW (stale/replay)"},
      {"older", record_, older, ErrorKind::CertInvalid,
       "account-rotate newRosterVersion does not strictly win LWW (stale/replay)"},
      {"our envelope", with([&](auto& r) { mine(r).env[0] = mine(r).env[0] == '0' ? '1' : '0'; }), none,
       ErrorKind::CertInvalid, "sealed entry failed to open/authenticate (b)"},
  };
  for (const auto& c : cases) {
    auto r = open(c.record, c.epoch);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
}

TEST_F(RecordChecks, TheSealedPlaintextMustAgreeWithTheSignedRecord) {
  namespace codec = rotation::codec;
  const auto old = a().device.keystore->account_identity().value();
  const auto b_pub = b().device.x25519_pub();
  // A record for B alone, sealed by hand around a chosen plaintext.
  auto hand_made = [&](const crypto::SecretBytes& plaintext) {
    const auto eph = crypto::generate_x25519_keypair().value();
    const auto removed = codec::parse_device_id(c().device.device_id()).value();
    const auto shared = codec::x25519_shared(eph.secret.span(), b_pub).value();
    const auto key = codec::seal_key(shared.span(), new_account_.public_key, eph.public_key, b_pub);
    // Ties the envelope to the removed device, the recipient, the new account key and the version.
    // The values must match the fields of the record below, or the entry would not open and the
    // plaintext would never be looked at.
    const auto aad = codec::seal_aad(removed, b_pub, new_account_.public_key, version_);
    control::AccountRotateWire r;
    r.v = 1;
    r.new_account_pub = encoding::to_hex(new_account_.public_key);
    r.removed_device_id = c().device.device_id();
    r.new_roster_version = rotation::to_wire(version_);
    r.rot_eph_pub = encoding::to_hex(eph.public_key);
    r.sealed = {{encoding::to_hex(b_pub), encoding::to_hex(codec::seal_entry(key.span(), aad, plaintext))}};
    const std::vector<crypto::PublicKey32> keys{b_pub};
    // The signed message holds both account keys, the removed id, the version and the recipients'
    // keys; the sealed bytes are not part of it.
    const auto msg = codec::signing_message(old.account.public_key, new_account_.public_key, r.removed_device_id,
                                            version_, keys)
                         .value();
    r.sig = encoding::to_hex(crypto::ed25519_sign(old.account.seed.span(), msg));
    return r;
  };
  // Seed, account key, device and signer can each be set apart from the others, so a case can
  // falsify one of them. The certificate body is B's own and names the new account in each case.
  auto plain = [&](const crypto::SecretKey32& seed, const crypto::PublicKey32& account,
                   const crypto::PublicKey32& did, std::span<const std::uint8_t, 32> signer) {
    CertBody body = kept_[1].body;
    body.aid = new_account_.public_key;
    body.did = did;
    const auto cert = sign_device_cert(body, signer);
    codec::SealPlaintext p;
    p.new_seed = seed;
    p.new_account_pub = account;
    p.cert_body = cert.body;
    p.cert_sig = cert.sig;
    return codec::encode_seal_plaintext(p);
  };
  const auto me = b().device.device_pub();
  const auto stranger = crypto::generate_ed25519_keypair();
  // The correct plaintext must open first; without this, a mistake in hand_made could make the
  // cases below fail for the wrong reason.
  ASSERT_TRUE(open(hand_made(plain(new_account_.seed, new_account_.public_key, me, new_account_.seed.span())))
                  .has_value());
  struct Case {
    const char* name;
    crypto::SecretBytes plaintext;
    ErrorKind kind;
    std::string text;
  };
  // The byte 0x80 is an empty CBOR array, valid CBOR but not a map. In the last two cases the
  // certificate verifies under the new account key, so only the comparison of the device, or the
  // derivation of the key from the seed, can catch them.
  const Case cases[] = {
      {"not a map", crypto::SecretBytes{0x80}, ErrorKind::Protocol, "expected CBOR map"},
      {"other account key", plain(new_account_.seed, stranger.public_key, me, new_account_.seed.span()),
       ErrorKind::CertInvalid, "sealed newAccountPub disagrees with signed wire newAccountPub"},
      {"cert signed by another key", plain(new_account_.seed, new_account_.public_key, me, stranger.seed.span()),
       ErrorKind::CertInvalid, "cert signature verification failed"},
      {"cert of another device", plain(new_account_.seed, new_account_.public_key, a().device.device_pub(),
                                       new_account_.seed.span()),
       ErrorKind::Internal, "install_rotation: new self-cert did is not this device"},
      {"seed of another key", plain(stranger.seed, new_account_.public_key, me, new_account_.seed.span()),
       ErrorKind::Internal, "install_rotation: new_seed does not derive new_account_pub"},
  };
  for (const auto& c : cases) {
    auto r = open(hand_made(c.plaintext));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
}

TEST_F(RecordChecks, ABuiltRecordIsSortedAndOpensForEveryKeptDevice) {
  ASSERT_EQ(record_.sealed.size(), 2u);
  // Sorted by rotation key, whatever the order of the kept devices was. The strict comparison also
  // rules out two entries for one key.
  EXPECT_LT(record_.sealed[0].x25519_pub, record_.sealed[1].x25519_pub);
  EXPECT_EQ(record_.v, 1);
  EXPECT_EQ(record_.removed_device_id, c().device.device_id());
  const auto a_me = a().device.keystore->account_identity().value();
  // Same record, other recipient: A finds its own entry and gets a certificate for its own device
  // key, not a copy of B's.
  auto for_a = rotation::open_record(record_, a_me, a().device.device_id(), {0, 0, 0, ""});
  ASSERT_TRUE(for_a.has_value()) << for_a.error().display();
  EXPECT_EQ(CertBody::from_cbor(for_a->new_cert.body)->did, a().device.device_pub());
  // Two records never share an ephemeral key.
  EXPECT_NE(build(version_)->rot_eph_pub, record_.rot_eph_pub);
}

}  // namespace
}  // namespace pn
