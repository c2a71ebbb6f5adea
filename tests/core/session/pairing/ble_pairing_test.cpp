// A pairing over Bluetooth LE waiting for the link dialled for it, over a
// fake wire host: each pairing service keeps its own waiting sends, a dial
// that fails takes its send with it and tells the page, and without a wire
// nothing waits.
#include "session/pairing/ble_pairing.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "domain/crypto/primitives.hpp"
#include "ports/pairing_listener.hpp"
#include "services/pairing/pairing_service.hpp"
#include "support/ble_fakes.hpp"

namespace pn::nearby_pairing {
namespace {

// Offers no identity, address or executor, so what these tests observe comes from the wire, the
// pairing service and the listener.
class FakeBlePairingContext final : public NearbyPairingContext {
 public:
  std::optional<pairing::LocalIdentity> local_identity() override { return std::nullopt; }
  std::optional<boost::asio::ip::tcp::endpoint> advertised_lan_addr() override { return std::nullopt; }
  void merge_paired_device(const std::string&) override {}
  bool discoverable() override { return true; }
  bool related_to(const std::string&) override { return false; }
  Result<std::string> ble_address_for_alias(const std::string&) override { return fail(ErrorKind::Transport, "none"); }
  // The task is dropped without being run.
  void spawn(boost::asio::awaitable<void>) override {}
  std::optional<boost::asio::any_io_executor> executor() override { return std::nullopt; }
};

class NoIdentity final : public pairing::LocalIdentitySource {
 public:
  std::optional<pairing::LocalIdentity> local_identity() override { return std::nullopt; }
};

// Keeps only the failures, as pairs of pairing id and message. Both on_failed() and the reading
// test take m.
class Failures final : public PairingListener {
 public:
  void on_sas_ready(std::string, std::string, std::vector<std::string>) override {}
  void on_verified(std::string, std::string) override {}
  void on_failed(std::string id, PnError error) override {
    std::lock_guard l(m);
    failed.emplace_back(std::move(id), error.message());
  }
  void on_waiting(std::string, std::string) override {}
  void on_state_changed(std::string, PairingState) override {}
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> failed;
};

struct Side {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> rt = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
  std::shared_ptr<test::FakeBleHost> host = std::make_shared<test::FakeBleHost>();
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  // Both periods are over eleven days, so neither the dial timeout nor the sweep comes due during
  // a test; a dial fails only when the test says so.
  std::shared_ptr<wires::ble::BleControlService> wire = test::make_ble(
      host, rt, clock, wires::ble::BleTimings{.dial_result_wait_ms = 1'000'000'000, .sweep_period_ms = 1'000'000'000});
  std::shared_ptr<PairingService> pairing = std::make_shared<PairingService>(clock, nullptr);
  std::shared_ptr<Failures> failures = std::make_shared<Failures>();
  std::shared_ptr<BlePairing> ble;

  // Without a wire the service is still built and started, but the pairing gets an empty weak_ptr
  // and so finds nothing to lock.
  explicit Side(bool with_wire = true) {
    pairing->set_listener(failures);
    ble = std::make_shared<BlePairing>(std::make_shared<FakeBlePairingContext>(), pairing, std::make_shared<NoIdentity>(),
                                       with_wire ? std::weak_ptr(wire) : std::weak_ptr<wires::ble::BleControlService>{},
                                       nullptr);
    wire->set_radio(radio);
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(wire->start_plane("everyone"));
  }
  // The destructor body runs before any member is destroyed, so the wire stops while its runtime,
  // host and radio still exist.
  ~Side() { wire->async_stop(); }

  // Every session carries the same fixed identity, so two sends differ by address and service, not
  // by key. The session gets a pointer to the pairing service's counter, so it must not outlive
  // this Side.
  pairing::SendingSession session() {
    pairing::LocalIdentity me;
    auto keys = crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{3});
    me.device_seed = keys.seed;
    me.device_pub = keys.public_key;
    me.name = "this";
    me.device_type = "desktop";
    return pairing::new_session(pairing::PairingMode::Sas, me, {failures, clock, &pairing->sas_counter()});
  }
};

TEST(BlePairing, EachServiceKeepsItsOwnWaitingSendsAndAFailedDialTakesItsSendAndTellsThePage) {
  Side a;
  Side b;
  auto id = a.ble->start("AA", a.session());
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(a.ble->pending_sends(), 1U);
  EXPECT_EQ(b.ble->pending_sends(), 0U);
  // The other service's send waits on its own wire, under its own count.
  ASSERT_TRUE(b.ble->start("BB", b.session()));
  EXPECT_EQ(a.ble->pending_sends(), 1U);
  EXPECT_EQ(b.ble->pending_sends(), 1U);

  // The wire's pending pairing for the address reaches the pairing's handler.
  a.wire->lines().handle<wires::ble::PairingHandler>(a.ble);
  // Reports the failure straight to the wire, with the same address that start() was given; that
  // address is what leads back to the waiting send.
  a.wire->on_dial_failed("AA");
  EXPECT_EQ(a.ble->pending_sends(), 0U);
  // Taken only after the failure has been reported: on_failed() locks the same mutex and would
  // block if the test already held it. Declared after both sides, the lock is also released before
  // they are destroyed.
  std::lock_guard l(a.failures->m);
  ASSERT_EQ(a.failures->failed.size(), 1U);
  EXPECT_EQ(a.failures->failed[0].first, *id);
  EXPECT_EQ(a.failures->failed[0].second, "BLE dial failed before the handshake started");
  // Both services live in one process, so a count shared between them would have dropped here too.
  EXPECT_EQ(b.ble->pending_sends(), 1U);
}

TEST(BlePairing, WithoutAWireOrWhenTheDialIsRefusedNothingWaits) {
  {
    Side s(false);
    auto started = s.ble->start("AA", s.session());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "ble not started (no radio); set_ble_radio + start first");
    EXPECT_EQ(s.ble->pending_sends(), 0U);
  }
  {
    Side s;
    // The dial is now refused while start() is still running, unlike the first test, where it
    // fails after the send has begun to wait.
    s.radio->refuse = "adapter busy";
    ASSERT_FALSE(s.ble->start("AA", s.session()));
    EXPECT_EQ(s.ble->pending_sends(), 0U);
    // The wire must forget the address as well, or a later link from it would be matched to a
    // pairing that never started.
    EXPECT_FALSE(s.wire->take_pending_pairing("AA"));
  }
}

}  // namespace
}  // namespace pn::nearby_pairing
