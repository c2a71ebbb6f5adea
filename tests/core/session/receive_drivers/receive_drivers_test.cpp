// The receive-drivers service built alone over a fake context, a stand-in
// peers service and a device's own identity, with no session: a session
// reaches a driver only between start and stop, and only once a receiver
// started; it runs on a host of its own that answers who the peer is from
// the peers service and holds what the context gave it only while it runs.
#include "session/receive_drivers/receive_drivers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "platform/clock/clock.hpp"
#include "services/sessions/recv_engine/engine.hpp"
#include "session/friends/gate.hpp"
#include "session/receive_drivers/driver_hosts.hpp"
#include "support/fake_peers.hpp"
#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pn::receive_drivers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Bare final : ControlTransport {
  asio::awaitable<Status> send(const ControlMessage& m) override {
    sent.push_back(std::string(m.kind_name()));
    co_return Status{};
  }
  asio::awaitable<Result<ControlMessage>> recv() override { co_return fail(ErrorKind::Transport, "bare"); }
  std::vector<std::string> sent;
};

// The settings' download directory.
struct Downloads final : settings::DownloadDirSetting {
  std::pair<std::filesystem::path, std::uint8_t> download_dir() override { return {dir, 0}; }
  std::filesystem::path dir;
};

// Counts what the service asked; `closing` plays a program that is going away.
class FakeReceiveDriversContext final : public ReceiveDriversContext {
 public:
  std::shared_ptr<void> hold() override {
    ++holds;
    if (closing) return nullptr;
    return token;
  }
  asio::awaitable<Status> answer_seed_epoch(ControlTransportHandle, std::string, control::SeedEpoch,
                                            std::optional<SignedCertBody>) override {
    co_return Status{};
  }
  void note_device_account(const std::string& device, const std::string& account) override {
    noted.emplace_back(device, account);
  }
  void history_changed() override {}
  std::shared_ptr<pairing::LocalIdentitySource> pairing_identity() override { return nullptr; }
  void offer_line(ControlMessage, std::string) override {}

  std::shared_ptr<int> token = std::make_shared<int>(0);
  bool closing = false;
  int holds = 0;
  std::vector<std::pair<std::string, std::string>> noted;
};

class NoLines final : public pair_state::PairStateLines {
 public:
  asio::awaitable<void> handle_line(PairStateLine) override { co_return; }
  std::optional<std::string> lan_unpair_sender(const std::string&) override { return std::nullopt; }
  std::optional<ControlMessage> answer_lan_notice(const std::string&, const std::string&) override { return std::nullopt; }
  Status receive_unknown_peer_nack(const std::string&, const std::optional<std::string>&, bool) override { return {}; }
  Status on_unknown_peer_nack(const std::string&, bool) override { return {}; }
};

// The friends' receive gate, answering what the test set and counting the asks.
class FakeGate final : public friends::ReceiveGate {
 public:
  std::optional<friends::RecvGateVerdict> recv_gate_verdict(const std::optional<std::string>& account,
                                                            bool wanted) override {
    asked.push_back(account);
    if (!wanted) return std::nullopt;
    if (!account) return friends::RecvGateVerdict{};
    return verdict;
  }
  bool friend_device_allowed(const std::string& account) override { return account != refused; }
  friends::SenderIdentity identify_sender(const control::SessionHello& hello) override {
    if (auto f = identify_friend_sender(hello)) return *f;
    return friends::UnknownSender{};
  }
  std::optional<friends::FriendSender> identify_friend_sender(const control::SessionHello&) override { return sender; }

  friends::RecvGateVerdict verdict;
  std::optional<friends::FriendSender> sender;
  std::string refused;
  std::vector<std::optional<std::string>> asked;
};

// Runs a step to its end on an io context of its own.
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

struct Salts final : control::SaltAdverts {
  control::SealSaltAdv for_peer(const std::string&) override { return {}; }
};

struct Fixture {
  explicit Fixture(bool with_gate = false) {
    downloads->dir = dir / "downloads";
    ReceiveDeps deps;
    deps.clock = clock;
    deps.runtime = runtime;
    deps.identity = device.identity;
    deps.transfers = transfers;
    deps.salt_adverts = std::make_shared<Salts>();
    deps.download_dir = downloads;
    if (with_gate) deps.gate = gate;
    drivers = std::make_shared<ReceiveDrivers>(context, std::move(deps), peers::views_of(peers),
                                               std::make_shared<NoLines>());
  }
  ~Fixture() {
    drivers->stop_receiver();
    drivers->async_stop();
  }
  Status nearby(const std::string& peer) {
    return run(drivers->run_nearby(NearbyReceiveInput{wire, peer, {}, std::nullopt}));
  }
  Status same_account(const std::string& peer) {
    return run(drivers->run_same_account(SameAccountReceiveInput{wire, peer, {}}));
  }
  void start_receiver() {
    NearbyReceiverOptions options;
    options.ports.bind_ip = asio::ip::make_address("127.0.0.1");
    options.ports.data = 0;
    options.ports.control = 0;
    options.scratch_root = dir / "scratch";
    auto running = drivers->start_receiver(options);
    ASSERT_TRUE(running) << running.error().display();
    EXPECT_EQ(running->download_dir, dir / "downloads");
  }

  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
  test::Device device = test::Device::open(dir / "data", dir / "config", clock);
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  std::shared_ptr<FakeReceiveDriversContext> context = std::make_shared<FakeReceiveDriversContext>();
  std::shared_ptr<Downloads> downloads = std::make_shared<Downloads>();
  std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>();
  std::shared_ptr<sm::PeerTransferTable> transfers = std::make_shared<sm::PeerTransferTable>(clock);
  std::shared_ptr<ReceiveDrivers> drivers;
  std::shared_ptr<Bare> wire = std::make_shared<Bare>();
};

const std::string kReceiveDriversPeer(64, 'a');

TEST(ReceiveDriversAlone, OnlyBetweenStartAndStopAndUnderAStartedReceiverDoesASessionReachItsHost) {
  Fixture f;
  const PnError no_nearby = PnError::internal(std::string(kNearbyDriverMissing));
  const PnError no_same_account = PnError::internal(std::string(kSameAccountDriverMissing));
  EXPECT_EQ(f.nearby(kReceiveDriversPeer).error(), no_nearby);
  EXPECT_EQ(f.same_account(kReceiveDriversPeer).error(), no_same_account);
  EXPECT_EQ(f.context->holds, 0);

  f.drivers->start();
  // No receiver yet: the running receiver's error, asked through the host.
  const PnError no_receiver = f.drivers->running_context().error();
  EXPECT_EQ(f.nearby(kReceiveDriversPeer).error(), no_receiver);
  EXPECT_EQ(f.same_account(kReceiveDriversPeer).error(), no_receiver);
  EXPECT_EQ(f.context->holds, 2);
  f.context->closing = true;
  EXPECT_EQ(f.nearby(kReceiveDriversPeer).error(), PnError::internal("the core session has ended"));
  f.context->closing = false;

  f.start_receiver();
  ASSERT_TRUE(f.drivers->accept_context());
  EXPECT_TRUE(f.drivers->running_context());
  // A device without a certificate: the same-account driver ends at its identity.
  EXPECT_EQ(f.same_account(kReceiveDriversPeer).error(), PnError(ErrorKind::NoAccount, "this device holds no device certificate"));

  f.drivers->async_stop();
  EXPECT_EQ(f.nearby(kReceiveDriversPeer).error(), no_nearby);
  EXPECT_EQ(f.same_account(kReceiveDriversPeer).error(), no_same_account);
  EXPECT_EQ(f.context->holds, 4);
  EXPECT_EQ(f.wire.use_count(), 1);  // every session let go of its transport
  EXPECT_EQ(f.context->token.use_count(), 1);  // and of what the host held
}

// Who the peer of a candidates line without a pairing record is decides how
// the driver ends: the host asks the transfer table and the peers service.
TEST(ReceiveDriversAlone, ThePeerOfAnUnpairedCandidatesLineIsAnsweredByThePeersService) {
  Fixture f;
  f.drivers->start();
  f.start_receiver();
  const std::string own(64, 'b'), bound(64, 'c'), busy(64, 'd'), stranger(64, 'e');
  f.peers->roster.insert(own);
  f.peers->accounts[bound] = "acct";
  auto row = sm::arm(f.transfers, busy, sm::TransferRole::Receiver, std::string(32, '1'),
                     sm::PeerTransferTable::State::Active);
  struct Case {
    std::string peer;
    PnError error;
    bool nack;
  };
  const std::vector<Case> cases{
      {own, PnError::protocol("same-account KEX: roster peer opened the pairing (candidates) path with no pairing "
                              "record — expected the same-account KEX (session-hello) path"),
       false},
      {bound, PnError::protocol("candidates from device " + bound + " bound to an account but not paired"), false},
      {busy, PnError::transport("device " + busy + " is mid-transfer — deferring the stale-pair unknown-peer NACK"),
       false},
      {stranger, PnError(ErrorKind::UnknownDevice, stranger), true},
  };
  for (const auto& c : cases) {
    f.wire->sent.clear();
    EXPECT_EQ(f.nearby(c.peer).error(), c.error) << c.peer.substr(0, 1);
    EXPECT_EQ(f.wire->sent, c.nack ? std::vector<std::string>{"unknown-peer"} : std::vector<std::string>{})
        << c.peer.substr(0, 1);
  }
  EXPECT_EQ(f.context->token.use_count(), 1);
}

// Who a session's sender is and whether the user is asked come from the
// friends' gate: the receiver's friend resolver is the gate's, a friend's
// session carries the gate's verdict, and a sender of this account is
// asked about with no account, which never prompts; without a gate a
// friend's session always asks.
TEST(ReceiveDriversAlone, TheGateNamesAFriendsSenderAndDecidesWhetherItsSessionAsks) {
  Fixture f(true);
  f.drivers->start();
  f.start_receiver();
  const std::string friend_account(64, 'f');
  friends::FriendSender sender;
  sender.account_id = friend_account;
  sender.account_key.fill(7);
  f.gate->sender = sender;
  f.gate->refused = std::string(64, 'b');
  auto accept = f.drivers->accept_context();
  ASSERT_TRUE(accept && accept->friend_resolver);
  auto signer = accept->friend_resolver->signer_of(control::SessionHello{});
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->account_id, friend_account);
  EXPECT_EQ(signer->account_key, sender.account_key);
  EXPECT_TRUE(accept->friend_resolver->device_allowed(friend_account));
  EXPECT_FALSE(accept->friend_resolver->device_allowed(std::string(64, 'b')));

  const auto side = [&](bool with_gate) {
    ReceiveDeps deps;
    deps.clock = f.clock;
    if (with_gate) deps.gate = f.gate;
    return std::make_shared<ReceiveSide>(f.context, std::move(deps), peers::views_of(f.peers),
                                         std::make_shared<NoLines>());
  };
  SameAccountDriverHost host(side(true), accept, nullptr);
  using sessions::recv_engine::must_prompt;
  EXPECT_FALSE(must_prompt(host.consent_gate(std::nullopt), false));
  EXPECT_TRUE(f.gate->asked.empty());

  const struct {
    bool auto_accept, graph_fresh, preauth, prompt;
  } cases[] = {
      {false, false, false, true}, {true, false, false, true}, {false, true, false, true},
      {true, true, false, false},  {false, false, true, false},
  };
  for (const auto& c : cases) {
    f.gate->verdict = friends::RecvGateVerdict{true, c.auto_accept, c.graph_fresh, c.preauth};
    const auto v = host.consent_gate(friend_account);
    EXPECT_EQ(must_prompt(v, true), c.prompt) << c.auto_accept << c.graph_fresh << c.preauth;
    EXPECT_TRUE(v.is_friend);
  }
  EXPECT_EQ(f.gate->asked.size(), std::size(cases));
  EXPECT_EQ(f.gate->asked.back(), std::optional<std::string>(friend_account));

  f.gate->verdict = friends::RecvGateVerdict{true, true, true, true};
  SameAccountDriverHost gateless(side(false), accept, nullptr);
  EXPECT_TRUE(must_prompt(gateless.consent_gate(friend_account), true));
  EXPECT_FALSE(must_prompt(gateless.consent_gate(std::nullopt), false));
}

}  // namespace
}  // namespace pn::receive_drivers
