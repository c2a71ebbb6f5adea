// The account move alone over a scripted context: its steps in their order,
// each tried again on the next pass after a failure and never again once
// done, the release the server asks for, the deliveries, and the book it
// resumes from after a restart.
#include "session/account_move/account_move_service.hpp"

#include <chrono>
#include <deque>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "identity/keystore/identities.hpp"
#include "platform/clock/clock.hpp"
#include "support/temp_dir.hpp"

namespace pn::account_move {
namespace {

class ScriptedContext final : public MoveContext {
 public:
  std::string current = "new";
  std::set<std::string> retired{"old"};
  bool is_parked = false;
  // Each step's answers in turn; Done once they run out.
  std::map<std::string, std::deque<Step>> answers;
  std::map<std::string, std::uint64_t> sibling_revs;
  std::set<std::string> on_server;
  std::vector<std::string> calls;

  std::optional<std::string> account_id() override { return current; }
  std::set<std::string> retired_accounts() override { return retired; }
  bool parked() override { return is_parked; }
  std::int64_t roster_version() override { return 3; }
  Step publish_claim(const std::string& account, const std::string&) override { return step("claim " + account); }
  Step repoint_escrow(const std::string& account) override { return step("escrow " + account); }
  Step send_revocation(const server_contract::Revocation& r) override {
    return step("revoke " + r.payload.device_id + " in " + r.payload.account_id);
  }
  Step register_device() override { return step("register"); }
  void registered() override { calls.push_back("signalling"); }
  Step write_escrow() override { return step("escrow " + current); }
  Result<std::uint64_t> deliver(const std::string& device) override {
    calls.push_back("deliver " + device);
    auto it = sibling_revs.find(device);
    if (it == sibling_revs.end()) return fail(ErrorKind::Transport, "no path to it");
    return it->second;
  }
  Result<std::set<std::string>> server_devices() override {
    calls.push_back("roster");
    return on_server;
  }

 private:
  Step step(const std::string& call) {
    calls.push_back(call);
    auto& q = answers[call];
    if (q.empty()) return Step::Done;
    const Step s = q.front();
    q.pop_front();
    return s;
  }
};

server_contract::Revocation revocation_of(const std::string& device, const std::string& account) {
  server_contract::Revocation r;
  r.payload.account_id = account;
  r.payload.device_id = device;
  r.sig = "sig";
  return r;
}

// A remover's move: everything owed, one sibling to hand the record to.
Move removal() {
  Move m;
  m.from = "old";
  m.to = "new";
  m.rev = 2;
  m.release = revocation_of("me", "old");
  m.removed = "gone";
  m.revoke_removed = revocation_of("gone", "old");
  m.claim = R"({"state":"committed"})";
  m.escrow_from = true;
  m.deliver = {"kept"};
  return m;
}

struct Rig {
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'000);
  std::shared_ptr<ScriptedContext> context = std::make_shared<ScriptedContext>();
  std::shared_ptr<AccountMoveService> service = make();

  std::shared_ptr<AccountMoveService> make() { return std::make_shared<AccountMoveService>(clock, dir.path(), context); }
  // A move recorded before its install, the install then done.
  void installed(Move m) {
    ASSERT_TRUE(service->record(m));
    service->installed(m.to);
  }
};

const std::vector<std::string> kAllSteps{"claim old", "escrow old", "revoke gone in old", "register", "signalling",
                                         "escrow new", "deliver kept"};

TEST(AccountMove, EveryStepRunsInItsOrderAndTheBookEmptiesOnceAllAreDone) {
  Rig rig;
  rig.context->sibling_revs["kept"] = 2;
  ASSERT_TRUE(rig.service->record(removal()));
  EXPECT_TRUE(std::filesystem::exists(rig.dir / std::string(kMovesFile)));
  // Nothing runs while its install has not ended.
  EXPECT_FALSE(rig.service->run_pass());
  EXPECT_TRUE(rig.context->calls.empty());
  rig.service->installed("new");
  EXPECT_FALSE(rig.service->run_pass());
  EXPECT_EQ(rig.context->calls, kAllSteps);
  EXPECT_TRUE(rig.service->moves().moves.empty());
  EXPECT_FALSE(std::filesystem::exists(rig.dir / std::string(kMovesFile)));
}

// The book is built before the runner (an install writes through it before
// the runner exists): a move written and installed through the book alone
// is run by the runner's thread, which then waits, and its stop ends it.
TEST(AccountMove, AMoveInstalledThroughTheBookIsRunByTheRunnersThreadAndTheStopEndsIt) {
  Rig rig;
  rig.context->sibling_revs["kept"] = 2;
  std::filesystem::create_directories(rig.dir.path() / "runner");
  auto book = std::make_shared<MoveRecords>(rig.clock, rig.dir.path() / "runner", rig.context);
  auto runner = std::make_shared<AccountMoveService>(book, rig.context);
  runner->start();
  ASSERT_TRUE(book->record(removal()));
  book->installed("new");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!book->moves().moves.empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(book->moves().moves.empty());
  runner->async_stop();
  runner->wait_stopped();
  EXPECT_EQ(rig.context->calls, kAllSteps);
}

// One failure at any server step: that step and those after it wait for the
// next pass (the escrow before anything that makes the old account out of
// reach), the ones before it are not repeated, and the record still goes
// to the sibling meanwhile.
TEST(AccountMove, AFailedServerStepIsTriedAgainFromWhereItStopped) {
  const std::vector<std::string> server_steps{"claim old", "escrow old", "revoke gone in old", "register", "escrow new"};
  for (std::size_t failing = 0; failing < server_steps.size(); ++failing) {
    SCOPED_TRACE(server_steps[failing]);
    Rig rig;
    rig.context->sibling_revs["kept"] = 2;
    rig.context->answers[server_steps[failing]] = {Step::Retry};
    rig.installed(removal());
    EXPECT_TRUE(rig.service->run_pass());
    std::vector<std::string> first(server_steps.begin(), server_steps.begin() + static_cast<long>(failing) + 1);
    if (failing > 3) first.insert(first.begin() + 4, "signalling");
    first.push_back("deliver kept");
    EXPECT_EQ(rig.context->calls, first);

    // The next start finds what is left in the book.
    auto again = rig.make();
    rig.context->calls.clear();
    EXPECT_FALSE(again->run_pass());
    std::vector<std::string> rest(server_steps.begin() + static_cast<long>(failing), server_steps.end());
    if (failing <= 3) rest.insert(rest.begin() + static_cast<long>(4 - failing), "signalling");
    EXPECT_EQ(rig.context->calls, rest);
    EXPECT_TRUE(again->moves().moves.empty());
  }
}

// A server that keeps a device id in one account at a time: the old account
// lets this device go (its release, signed while it held the old key), then
// the registration goes through.
TEST(AccountMove, AServerHoldingTheDeviceInTheOldAccountGetsItsReleaseFirst) {
  Rig rig;
  rig.context->answers["register"] = {Step::Conflict};
  Move m = removal();
  m.claim.reset();
  m.escrow_from = false;
  m.revoke_removed.reset();
  m.deliver.clear();
  rig.installed(m);
  EXPECT_FALSE(rig.service->run_pass());
  EXPECT_EQ(rig.context->calls,
            (std::vector<std::string>{"register", "revoke me in old", "register", "signalling", "escrow new"}));

  // A server that refuses the device for good: nothing more is tried.
  Rig refused;
  refused.context->answers["register"] = {Step::Refused};
  refused.installed(m);
  EXPECT_FALSE(refused.service->run_pass());
  EXPECT_EQ(refused.context->calls, std::vector<std::string>{"register"});
  EXPECT_EQ(refused.service->moves().moves.size(), 1u);
}

TEST(AccountMove, ASiblingIsDoneOnceItHoldsTheRotationOrRegisteredUnderTheNewKey) {
  Rig rig;
  Move m = removal();
  m.deliver = {"behind", "unreached", "registered"};
  rig.context->sibling_revs["behind"] = 1;
  rig.context->on_server = {"registered"};
  rig.installed(m);
  EXPECT_TRUE(rig.service->run_pass());
  EXPECT_EQ(rig.service->moves().moves.at(0).deliver, (std::vector<std::string>{"behind", "unreached"}));
  // The one behind took the records the last exchange sent it.
  rig.context->sibling_revs["behind"] = 2;
  EXPECT_TRUE(rig.service->run_pass());
  EXPECT_EQ(rig.service->moves().moves.at(0).deliver, std::vector<std::string>{"unreached"});
  rig.context->sibling_revs["unreached"] = 5;
  EXPECT_FALSE(rig.service->run_pass());
  EXPECT_TRUE(rig.service->moves().moves.empty());
}

TEST(AccountMove, AKeptDevicesInstallOwesItsRegistrationFromWhereTheServerHoldsIt) {
  Rig rig;
  AccountIdentity old;
  old.account = crypto::generate_ed25519_keypair();
  old.account_id = key_id_hex(old.account.public_key);
  old.device_id = "me";
  const auto one = crypto::generate_ed25519_keypair();
  control::AccountRotateWire record;
  record.new_account_pub = encoding::to_hex(one.public_key);
  record.new_roster_version.rev = 1;
  ASSERT_TRUE(rig.service->record_install(old, record));
  auto moves = rig.service->moves().moves;
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].from, old.account_id);
  EXPECT_EQ(moves[0].to, key_id_hex(one.public_key));
  EXPECT_EQ(moves[0].release.payload.device_id, "me");
  EXPECT_EQ(moves[0].release.payload.roster_version, 3);
  EXPECT_TRUE(server_contract::verify_revocation(moves[0].release, old.account.public_key));
  EXPECT_TRUE(moves[0].deliver.empty());

  // A second rotation before the device registered: a move of its own,
  // whose release comes from the key the first one gave.
  AccountIdentity between = old;
  between.account = one;
  between.account_id = key_id_hex(one.public_key);
  const auto two = crypto::generate_ed25519_keypair();
  record.new_account_pub = encoding::to_hex(two.public_key);
  record.new_roster_version.rev = 2;
  ASSERT_TRUE(rig.service->record_install(between, record));
  moves = rig.service->moves().moves;
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1].from, between.account_id);
  EXPECT_EQ(moves[1].to, key_id_hex(two.public_key));
  EXPECT_TRUE(server_contract::verify_revocation(moves[1].release, one.public_key));

  // Installed, the device on the newest key: the first move registers
  // nothing, the second registers, and a server that holds the device where
  // it was first lets it go from both accounts it left, oldest first.
  rig.service->installed(moves[0].to);
  rig.service->installed(moves[1].to);
  rig.context->current = moves[1].to;
  rig.context->retired = {old.account_id, moves[0].to};
  rig.context->answers["register"] = {Step::Conflict};
  EXPECT_FALSE(rig.service->run_pass());
  EXPECT_EQ(rig.context->calls, (std::vector<std::string>{"register", "revoke me in " + old.account_id,
                                                          "revoke me in " + moves[0].to, "register", "signalling",
                                                          "escrow " + moves[1].to}));
  EXPECT_TRUE(rig.service->moves().moves.empty());
}

// One record reaching a kept device by two paths (the LAN and the rotation
// a remover gave way to): the second install is refused as stale, and that
// refusal must not take the first install's move, its registration, away.
TEST(AccountMove, ARecordRefusedAgainAfterItsInstallKeepsItsMove) {
  Rig rig;
  AccountIdentity old;
  old.account = crypto::generate_ed25519_keypair();
  old.account_id = key_id_hex(old.account.public_key);
  old.device_id = "me";
  control::AccountRotateWire record;
  record.new_account_pub = encoding::to_hex(crypto::generate_ed25519_keypair().public_key);
  record.new_roster_version.rev = 1;
  const std::string to = key_id_hex(*encoding::from_hex_array<32>(record.new_account_pub));
  // An install that failed: its move goes.
  ASSERT_TRUE(rig.service->record_install(old, record));
  rig.service->discard(to);
  EXPECT_TRUE(rig.service->moves().moves.empty());
  // Installed (its end not told yet, then told), the same record again
  // and refused each time.
  ASSERT_TRUE(rig.service->record_install(old, record));
  rig.context->current = to;
  rig.service->discard(to);
  ASSERT_EQ(rig.service->moves().moves.size(), 1u);
  rig.service->installed(to);
  ASSERT_TRUE(rig.service->record_install(old, record));
  rig.service->discard(to);
  ASSERT_EQ(rig.service->moves().moves.size(), 1u);
  EXPECT_FALSE(rig.service->run_pass());
  EXPECT_EQ(rig.context->calls, (std::vector<std::string>{"register", "signalling", "escrow " + to}));
}

// A crash between a move and its install's end: at the next start the key
// held tells whether the install happened.
TEST(AccountMove, AMoveLeftMidInstallIsSettledByTheKeyHeldAndAParkedDeviceSendsNothing) {
  Rig rig;
  Move reached = removal();
  Move never = removal();
  never.to = "elsewhere";
  ASSERT_TRUE(rig.service->record(reached));
  ASSERT_TRUE(rig.service->record(never));
  auto again = rig.make();
  rig.context->is_parked = true;
  EXPECT_FALSE(again->run_pass());
  EXPECT_TRUE(rig.context->calls.empty());
  rig.context->is_parked = false;
  rig.context->sibling_revs["kept"] = 2;
  EXPECT_FALSE(again->run_pass());
  EXPECT_EQ(rig.context->calls, kAllSteps);
  EXPECT_TRUE(again->moves().moves.empty());
}

}  // namespace
}  // namespace pn::account_move
