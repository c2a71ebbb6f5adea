// The receive drivers built from a fake context alone, with no session: a
// session reaches a driver only between start and stop, runs on the host the
// context builds for it, and lets go of that host and its transport at its end.
#include "session/receive_drivers/receive_drivers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>

#include "platform/clock/clock.hpp"
#include "services/nearby/recv/driver.hpp"
#include "services/nearby/same_account/recv_driver.hpp"

namespace pn::receive_drivers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Bare final : ControlTransport {
  asio::awaitable<Status> send(const ControlMessage&) override { co_return Status{}; }
  asio::awaitable<Result<ControlMessage>> recv() override { co_return fail(ErrorKind::Transport, "bare"); }
};

// What the hosts saw, kept by the context so it outlives them.
struct Seen {
  std::vector<std::string> peers;  // "<host> <peer>"
  int alive = 0;
};

// A paired peer whose receiver is not up: the driver asks the host for the
// record, then for the running receiver, and ends with the host's error.
struct NearbyHost final : nearby::recv::driver::DriverHost {
  explicit NearbyHost(Seen& s) : seen(s) { ++seen.alive; }
  ~NearbyHost() override { --seen.alive; }
  Seen& seen;
  std::shared_ptr<Clock> clk = std::make_shared<ManualClock>();

  std::shared_ptr<Clock> clock() override { return clk; }
  std::optional<nearby::recv::driver::PairedRecord> pairing_record(const std::string& peer) override {
    seen.peers.push_back("nearby " + peer);
    return nearby::recv::driver::PairedRecord{};
  }
  bool peer_mid_transfer(const std::string&) override { return false; }
  bool is_own_device(const std::string&) override { return false; }
  std::optional<std::string> account_of(const std::string&) override { return std::nullopt; }
  Result<sessions::lifecycle::NearbyReceiverContext> running_context() override {
    return fail(ErrorKind::Protocol, "host: no receiver");
  }
  Result<crypto::PublicKey32> local_device_pub() override { return crypto::PublicKey32{}; }
  bool receive_gate_allows() override { return true; }
  void record_peer_mirror(const std::string&, const std::shared_ptr<control::MirrorEngine>&) override {}
  ControlTransportHandle session_transport(const std::string&, ControlTransportHandle t,
                                           const std::optional<control::SealSaltAdv>&) override {
    return t;
  }
  std::vector<control::Candidate> local_candidates(const asio::ip::tcp::endpoint&) override { return {}; }
  asio::awaitable<Status> admit(ControlTransportHandle) override { co_return Status{}; }
  asio::awaitable<Status> unknown_peer(const std::string&) override { co_return Status{}; }
  void quick_share_ended(const std::string&) override {}
  void release_quick_share(const std::string&) override {}
};

// A device without a certificate: the driver ends at the identity it asks for first.
struct SameAccountHost final : nearby::same_account::SameAccountHost {
  explicit SameAccountHost(Seen& s) : seen(s) { ++seen.alive; }
  ~SameAccountHost() override { --seen.alive; }
  Seen& seen;

  Result<nearby::same_account_kex::LocalHelloIdentity> identity() override {
    seen.peers.push_back("same-account identity");
    return fail(ErrorKind::NoAccount, "host: no certificate");
  }
  Result<sessions::lifecycle::NearbyReceiverContext> running_context() override {
    return fail(ErrorKind::Protocol, "host: no receiver");
  }
  std::optional<nearby::same_account_kex::TrustLane> resolve_lane(const control::SessionHello&,
                                                                  const std::string&) override {
    return std::nullopt;
  }
  bool friend_device_allowed(const std::string&, const std::string&) override { return false; }
  bool revoked(const std::string&) override { return false; }
  asio::awaitable<Status> seed_epoch(ControlTransportHandle, std::string, control::SeedEpoch) override {
    co_return Status{};
  }
  void note_device_account(const std::string&, const std::optional<std::string>&) override {}
  std::optional<std::string> own_account_id() override { return std::nullopt; }
  void record_peer_mirror(const std::string&, const std::shared_ptr<control::MirrorEngine>&) override {}
  std::vector<control::Candidate> local_candidates(const asio::ip::tcp::endpoint&) override { return {}; }
  sessions::recv_engine::ConsentGateVerdict consent_gate(const std::optional<std::string>&) override { return {}; }
  asio::awaitable<Status> hand_over(ControlMessage, std::string, ControlTransportHandle) override { co_return Status{}; }
};

class FakeContext final : public ReceiveDriversContext {
 public:
  Result<std::unique_ptr<nearby::recv::driver::DriverHost>> nearby_host() override {
    ++asked;
    if (receiver_error) return fail(*receiver_error);
    return std::make_unique<NearbyHost>(seen);
  }
  Result<std::unique_ptr<nearby::same_account::SameAccountHost>> same_account_host() override {
    ++asked;
    if (receiver_error) return fail(*receiver_error);
    return std::make_unique<SameAccountHost>(seen);
  }
  std::optional<PnError> receiver_error;
  int asked = 0;
  Seen seen;
};

// Runs a step to its end; the driver's detached idle watch sleeps on the
// manual clock and is dropped with the io context.
Status run(asio::awaitable<Status> step) {
  asio::io_context io;
  std::optional<Status> result;
  asio::co_spawn(io, std::move(step), [&](std::exception_ptr e, Status s) {
    if (e) std::rethrow_exception(e);
    result = std::move(s);
  });
  for (int i = 0; i < 1'000 && !result; ++i) io.run_one_for(10ms);
  EXPECT_TRUE(result.has_value());
  return result.value_or(fail(ErrorKind::Internal, "the step did not end"));
}

const std::string kPeer(64, 'a');

TEST(ReceiveDriversAlone, OnlyBetweenStartAndStopDoesASessionReachTheContext) {
  auto context = std::make_shared<FakeContext>();
  context->receiver_error = PnError::protocol("no running Nearby receiver to drive a BLE session");
  ReceiveDrivers drivers(context);
  auto wire = std::make_shared<Bare>();
  const auto both = [&] {
    return std::pair{run(drivers.run_nearby(NearbyReceiveInput{wire, kPeer, {}, std::nullopt})),
                     run(drivers.run_same_account(SameAccountReceiveInput{wire, kPeer, {}}))};
  };
  const PnError no_nearby = PnError::internal(std::string(kNearbyDriverMissing));
  const PnError no_same_account = PnError::internal(std::string(kSameAccountDriverMissing));

  auto ended = both();
  EXPECT_EQ(ended.first.error(), no_nearby);
  EXPECT_EQ(ended.second.error(), no_same_account);
  EXPECT_EQ(context->asked, 0);

  drivers.start();
  ended = both();
  EXPECT_EQ(ended.first.error(), *context->receiver_error);
  EXPECT_EQ(ended.second.error(), *context->receiver_error);
  EXPECT_EQ(context->asked, 2);

  drivers.async_stop();
  ended = both();
  EXPECT_EQ(ended.first.error(), no_nearby);
  EXPECT_EQ(ended.second.error(), no_same_account);
  EXPECT_EQ(context->asked, 2);
  EXPECT_EQ(wire.use_count(), 1);  // every session let go of its transport
}

TEST(ReceiveDriversAlone, EachSessionRunsOnAHostOfItsOwnDroppedAtItsEnd) {
  auto context = std::make_shared<FakeContext>();
  ReceiveDrivers drivers(context);
  drivers.start();
  auto wire = std::make_shared<Bare>();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run(drivers.run_nearby(NearbyReceiveInput{wire, kPeer, {}, std::nullopt})).error(),
              PnError::protocol("host: no receiver"));
    EXPECT_EQ(run(drivers.run_same_account(SameAccountReceiveInput{wire, kPeer, {}})).error(),
              PnError(ErrorKind::NoAccount, "host: no certificate"));
  }
  EXPECT_EQ(context->asked, 4);
  EXPECT_EQ(context->seen.peers, (std::vector<std::string>{"nearby " + kPeer, "same-account identity",
                                                           "nearby " + kPeer, "same-account identity"}));
  EXPECT_EQ(context->seen.alive, 0);
  EXPECT_EQ(wire.use_count(), 1);
}

}  // namespace
}  // namespace pn::receive_drivers
