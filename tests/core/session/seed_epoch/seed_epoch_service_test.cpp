// The seed-epoch service built alone over fakes of what it takes: before
// its start and after its stop it neither dials nor answers; running, an
// exchange dials the peer it was given and fails with the dial, and an
// answer to a sibling at our epoch announces ours and installs nothing.
#include "session/seed_epoch/seed_epoch_service.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/services/sessions/outbound/rig.hpp"
#include "identity/manager.hpp"
#include "identity/rotation.hpp"
#include "session/account/escrow_rewrap.hpp"
#include "session/nearby_send/sibling_anchors.hpp"
#include "session/receive_drivers/accept_identity.hpp"
#include "session/roster/roster_service.hpp"
#include "session/seed_epoch/heal_queue.hpp"
#include "support/fake_wire.hpp"
#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pn::seed_epoch {
namespace {

// Writes down each peer it is asked for and then refuses the dial, so an exchange can be followed
// as far as its dial and ends there. An empty list therefore proves that no dial was tried at all.
struct FakeAnchors final : nearby_send::SiblingAnchors {
  std::vector<std::string> dialled;
  Result<ControlTransportHandle> dial_sibling_anchor(const std::string& peer) override {
    dialled.push_back(peer);
    return fail(ErrorKind::Transport, "no control anchor to reach the device");
  }
  // Shares the list and the failure of the other dial, so the tests hold whichever of the two the
  // service calls.
  Result<ControlTransportHandle> dial_sibling_any(const std::string& peer) override { return dial_sibling_anchor(peer); }
};
// Counts the rewraps and reports success without looking at the key. A count of zero means the
// service never got as far as the escrow.
struct FakeEscrow final : account::EscrowRewrap {
  int rewraps = 0;
  Status rewrap_escrow(const crypto::SecretKey32&) override {
    ++rewraps;
    return {};
  }
};
struct FakeReceivers final : receive_drivers::AcceptIdentity {
  // Atomic because the heal thread calls the refresh while the test thread polls the count.
  std::atomic<int> refreshes{0};
  void refresh_accept_identity() override { ++refreshes; }
};
struct FakeChanges final : account_change::AccountChanges {
  // One counter for the three notices: zero says that none of them came, which is what these tests
  // ask.
  int changes = 0;
  void refresh_listeners() override { ++changes; }
  void follow_up() override { ++changes; }
  void follow_up_later() override { ++changes; }
};

// The members are built in the order they stand, and the later ones use the earlier: the device
// takes the rig's clock and the directory, the roster takes the device's identity, and the service
// takes nearly everything above it. Moving a member up can hand it something not yet built.
struct SeedEpochServiceTest : ::testing::Test {
  outbound::test::OutboundRig rig;
  test::TempDir dir;
  // Joined to an account inside the initialiser, so the roster and the service below are built
  // over an identity that already has one.
  test::Device device = [this] {
    auto d = test::Device::open(dir / "data", dir / "config", rig.clock);
    d.join(test::seed_of(0x42).span(), "me");
    return d;
  }();
  std::shared_ptr<roster_service::RosterService> roster =
      std::make_shared<roster_service::RosterService>(device.identity, device.data_dir, nullptr);
  std::shared_ptr<FakeAnchors> anchors = std::make_shared<FakeAnchors>();
  std::shared_ptr<FakeEscrow> escrow = std::make_shared<FakeEscrow>();
  std::shared_ptr<FakeReceivers> receivers = std::make_shared<FakeReceivers>();
  std::shared_ptr<FakeChanges> changes = std::make_shared<FakeChanges>();
  std::shared_ptr<HealQueue> heals = std::make_shared<HealQueue>();
  std::shared_ptr<SeedEpochService> service = std::make_shared<SeedEpochService>(SeedEpochParts{
      .clock = device.clock,
      .runtime = nullptr,  // only an exchange whose dial opened blocks on it
      .identity = device.identity,
      .roster = roster,
      .anchors = anchors,
      .escrow = escrow,
      .receivers = receivers,
      .account_changes = changes,
      .heals = heals,
  });

  // The service's answer to `announce` over one end of a fake link; what it sent.
  std::pair<Status, std::vector<ControlMessage>> answer(control::SeedEpoch announce) {
    // The service speaks on the near end, and what it sent is read back from there. The far end is
    // not used, but the binding keeps it alive until the answer is over.
    auto [near, far] = test::make_fake_link(rig.clock, rig.ctx.get_executor());
    auto got = rig.run(SeedEpochService::answer(service, near, std::string(64, 'b'), std::move(announce)));
    // An answer that never finishes has no status to unwrap. It becomes an Internal error, so the
    // test fails with a message, and what was sent up to then is still handed back.
    if (!got) return {fail(ErrorKind::Internal, "the answer did not end"), near->delivered()};
    return {*got, near->delivered()};
  }
  void expect_nothing_installed() {
    EXPECT_EQ(receivers->refreshes, 0);
    EXPECT_EQ(escrow->rewraps, 0);
    EXPECT_EQ(changes->changes, 0);
  }
};

TEST_F(SeedEpochServiceTest, BeforeItsStartAndAfterItsStopNothingIsDialledOrAnswered) {
  // One service passes through both states: the first round finds it never started, the second
  // starts and stops it before asking the same again.
  for (const char* when : {"before the start", "after the stop"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "after the stop") {
      service->start();
      service->async_stop();
    }
    auto exchanged = service->exchange(std::string(64, 'b'));
    ASSERT_FALSE(exchanged);
    EXPECT_EQ(exchanged.error().message(), kStoppedText);
    // The refusal has to come before the dial; a service that dialled first would leave the peer
    // in this list.
    EXPECT_TRUE(anchors->dialled.empty());
    auto [answered, sent] = answer(control::SeedEpoch{});
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().message(), kStoppedText);
    EXPECT_TRUE(sent.empty());
  }
  expect_nothing_installed();
}

// What the field sync queues (here a record that fails its install, which
// still refreshes the receivers) is installed by the heal thread while the
// exchange runs, and dropped before its start and after its stop.
TEST_F(SeedEpochServiceTest, AQueuedRotationIsInstalledByTheHealThreadOnlyWhileTheExchangeRuns) {
  const auto queued = [this] {
    control::AccountRotateWire record;
    record.new_account_pub = std::string(64, 'e');
    heals->push({record}, "the account server");
  };
  // Polls in real time, since the heal thread is a real thread that the manual clock does not
  // drive. It returns at the first refresh, so a long limit costs time only when the refresh fails
  // to come, while an expected zero waits out the whole limit.
  const auto refreshed_within = [this](std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (receivers->refreshes.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return receivers->refreshes.load();
  };
  // Pushed while the service is not yet running: the start must drop it, so the wait that follows
  // has to see no refresh.
  queued();
  service->start();
  EXPECT_EQ(refreshed_within(std::chrono::milliseconds(200)), 0);
  queued();
  EXPECT_EQ(refreshed_within(std::chrono::seconds(20)), 1);
  service->async_stop();
  queued();
  // A plain sleep, because the count is already 1 and the polling helper would return at once
  // without giving the heal thread time to take the late record.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(receivers->refreshes.load(), 1);
}

TEST_F(SeedEpochServiceTest, AnExchangeDialsThePeerGivenAndEndsWithItsDial) {
  service->start();
  const std::string peer(64, 'c');
  auto exchanged = service->exchange(peer);
  ASSERT_FALSE(exchanged);
  EXPECT_EQ(exchanged.error().message(), "no control anchor to reach the device");
  EXPECT_EQ(anchors->dialled, std::vector<std::string>{peer});
  expect_nothing_installed();
}

TEST_F(SeedEpochServiceTest, AnAnswerAtOurEpochAnnouncesOursAndInstallsNothing) {
  service->start();
  // Read from the same identity the service was given, so the announcement sent in is exactly at
  // the service's own epoch and there is nothing to catch up on.
  StoreEpochSource store(device.identity);
  auto ours = store.epoch();
  ASSERT_TRUE(ours) << ours.error().display();
  auto [answered, sent] = answer(control::SeedEpoch{rotation::to_wire(*ours)});
  ASSERT_TRUE(answered) << answered.error().display();
  ASSERT_FALSE(sent.empty());
  // The service's own epoch has to be the first message on the link; a first message of another
  // kind gives a null pointer here.
  const auto* announced = sent[0].get_if<control::SeedEpoch>();
  ASSERT_NE(announced, nullptr);
  EXPECT_EQ(announced->epoch.rev, ours->rev);
  expect_nothing_installed();
}

}  // namespace
}  // namespace pn::seed_epoch
