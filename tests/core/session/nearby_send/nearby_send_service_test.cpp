// The nearby send service over fakes of its context and of the peers
// service: a send session opened over the ladder is registered and listed,
// its id is active only while its driver runs, a parked send is cancelled or
// retried by its id, the errors of a device it cannot send to, the opening
// as one task on the session's runtime whatever awaits it, and the blocking
// verbs refused on a runtime worker.
#include "session/nearby_send/nearby_send_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/services/sessions/sender/sender_fixture.hpp"
#include "domain/crypto/encoding.hpp"
#include "services/control/engine/mirror.hpp"
#include "support/fake_peers.hpp"
#include "support/fake_wire.hpp"

namespace pn::nearby_send {
namespace {

using outbound::AnchorClass;

const std::string kNearbySendServicePeer(64, 'a');

struct Rungs final : public sessions::RungFactory {
  std::shared_ptr<sessions::DataRung> lan_rung(std::string, std::string) override { return nullptr; }
};

struct Clients final : public sessions::DataClients {
  std::shared_ptr<DataEndpoint> lan_client(std::string, std::string) override { return nullptr; }
};

struct Books final : public sessions::SendBookkeeping {
  void record_history(sessions::SendHistoryRecord) override {}
  void quick_share_result(const std::string&, bool, std::size_t) override {}
  void keep_wifi_group(const std::optional<std::string>&, std::shared_ptr<sessions::BridgeHold>) override {}
};

struct Standing final : public sessions::PeerStanding {
  bool in_roster(const std::string&) override { return false; }
  bool own_account_device(const std::string&) override { return false; }
  bool paired(const std::string& peer) override { return peer == kNearbySendServicePeer; }
};

PairingRecord pairing() {
  PairingRecord p;
  p.peer_name = "Beta";
  p.peer_device_pub.fill(2);
  p.pairing_key[0] = 4;
  return p;
}

struct World;

// The wire side of a send: the peer confirms a LAN path and acks the hello.
class Wire final : public outbound::NearbySendWire {
 public:
  explicit Wire(World& w) : w_(w) {}
  void begin_negotiation(const std::string& key, std::optional<std::string>,
                         std::shared_ptr<TransferEventListener>) override;
  void end_negotiation(const std::string& key) override;
  Result<outbound::LocalNearbyIdentity> nearby_identity() override {
    outbound::LocalNearbyIdentity me;
    me.device_pub.fill(7);
    me.tls_fp_hex = std::string(64, 'b');
    return me;
  }
  Result<outbound::SessionId> random_session_id() override {
    outbound::SessionId s{};
    s.fill(0x42);
    return s;
  }
  bool ble_handle_known(const std::string&) override { return false; }
  void accept_ble_salt_advert(const std::string&) override {}
  ControlTransportHandle seal_for_peer(const std::string&, const outbound::PairingKeys&, ControlTransportHandle inner) override {
    return inner;
  }
  void accept_salt_advert(const std::string&, const control::SealSaltAdv&) override {}
  std::vector<control::Candidate> own_candidates() override { return {}; }
  boost::asio::awaitable<Result<paths::SendPathOutcome>> run_send_path(paths::SendPathInput input) override;
  boost::asio::awaitable<std::optional<control::Candidate>> webrtc_candidate() override { co_return std::nullopt; }
  bool is_unpair_guarded(const std::string&) override { return false; }
  PnError unpaired_peer_error(const std::string& peer) override {
    return PnError::protocol("not paired with " + peer.substr(0, 4));
  }
  outbound::UnknownPeerVerdict unknown_peer(const std::string&, const std::optional<std::string>&) override { return {}; }
  boost::asio::awaitable<Status> send_hello(ControlTransportHandle, control::SessionHello) override {
    co_return Status{};
  }
  boost::asio::awaitable<Result<std::string>> await_ack(ControlTransportHandle, outbound::PairingKeys,
                                                        outbound::SessionId) override {
    co_return std::string(64, 'c');
  }
  void record_peer_mirror(const std::string&, const std::string&, const std::shared_ptr<control::MirrorEngine>&,
                          std::shared_ptr<TransferEventListener>) override {}
  void start_send_bridge(const std::shared_ptr<control::MirrorEngine>&, outbound::SendBridge) override {}
  outbound::NearbySessionParts session_parts() override;

 private:
  World& w_;
};

// The ladder of one send: a LAN anchor always opens; the send goes back
// through the service.
class Ladder final : public outbound::LadderHost {
 public:
  Ladder(World& w, NearbySendService& service, std::optional<outbound::NearbyPairing> pairing)
      : w_(w), service_(service), pairing_(std::move(pairing)) {}
  Clock& clock() override;
  boost::asio::awaitable<outbound::RungOutcome> open_rung(const std::string& peer, outbound::Rung rung) override;
  outbound::SkipFacts skip_facts(const std::string&) override { return {}; }
  bool is_own_device(const std::string&) override { return !pairing_; }
  bool has_signal_url() override { return false; }
  outbound::RelayHintBook& relay_hints() override { return service_.relay_hints(); }
  void drop_stranded_ble_wire(const std::string&) override {}
  std::shared_ptr<void> arm_row(const std::string&, std::string&) override { return nullptr; }
  bool stranded_exchange_redials(const std::string&, const std::string&) override { return false; }
  void honour_deferred_unknown_peer(const std::string&) override {}
  void forget_peer_addrs(const std::string&) override {}
  void mark_ble_exchange_stranded(const std::string&) override {}
  int network_cost() override { return 1; }
  Result<outbound::SessionId> random_session_id() override { return outbound::SessionId{}; }
  std::uint64_t prompt_wait_total_ns() override { return 0; }
  boost::asio::awaitable<Result<outbound::StartedSendPtr>> send_over_anchor(outbound::AnchorSend send) override;
  bool ble_cert_link_keys(const std::string&) override { return false; }

 private:
  World& w_;
  NearbySendService& service_;
  std::optional<outbound::NearbyPairing> pairing_;
};

// The heal of a send to a device of this account: how the device looks
// before and after the refresh.
struct Heal final : outbound::HealHost {
  std::vector<std::optional<outbound::PeerTrust>> looks{outbound::PeerTrust{1, "friend"}, outbound::PeerTrust{0, "own"}};
  std::size_t asked = 0;
  int refreshes = 0;
  outbound::HealCooldowns book;
  std::optional<outbound::PeerTrust> classify_device(const std::string&) override {
    return looks[std::min(asked++, looks.size() - 1)];
  }
  Status pull_roster() override {
    ++refreshes;
    return {};
  }
  Status refresh_friend_graph() override { return {}; }
  std::optional<std::string> account_of_device(const std::string&) override { return std::nullopt; }
  std::string own_account_id() override { return "own"; }
  Status refetch_friend_keys(const std::string&) override { return {}; }
  std::int64_t unix_now_secs() override { return 100; }
  outbound::HealCooldowns& cooldowns() override { return book; }
};

struct World final : public NearbySendContext {
  boost::asio::io_context ctx;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // The runtime the opening's coroutine runs on.
  std::shared_ptr<SafeRuntime> runtime_ = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock_});
  std::shared_ptr<test::FakePeers> fake = std::make_shared<test::FakePeers>();
  std::map<std::string, std::string> ended;
  std::shared_ptr<NearbySendService> service;
  // What the fakes saw.
  std::vector<bool> ladders;  // paired, per ladder asked for
  std::vector<std::string> begun, ended_negotiations;
  std::vector<std::string> active_during_path;
  std::vector<outbound::Rung> rungs_opened;
  std::vector<outbound::SessionId> own_sends;  // the ids of sends over an anchor to a device of this account
  std::shared_ptr<Heal> heal_ = std::make_shared<Heal>();
  std::vector<bool> path_on_runtime;  // per send path: it ran on the session's runtime
  bool path_confirms = true;

  Clock& clock() override { return *clock_; }
  SafeRuntime& runtime() override { return *runtime_; }
  std::optional<std::string> ended_quick_share(const std::string& id) override {
    if (auto it = ended.find(id); it != ended.end()) return it->second;
    return std::nullopt;
  }
  std::shared_ptr<outbound::NearbySendWire> wire() override { return std::make_shared<Wire>(*this); }
  std::unique_ptr<outbound::LadderHost> ladder_host(NearbySendService& s,
                                                    std::optional<outbound::NearbyPairing> p) override {
    ladders.push_back(p.has_value());
    return std::make_unique<Ladder>(*this, s, std::move(p));
  }
  Result<outbound::ControlAnchor> dial_lan_anchor(const std::string&) override {
    return fail(PnError::transport("no LAN anchor in this test"));
  }
  void peer_offline(const std::string&) override {}
  std::shared_ptr<sessions::SendBookkeeping> books() override { return std::make_shared<Books>(); }
  std::shared_ptr<sessions::PeerStanding> standing() override { return std::make_shared<Standing>(); }
  std::shared_ptr<outbound::HealHost> heal() override { return heal_; }

  ControlTransportHandle plain_wire() { return ::pn::test::make_fake_link(clock_, ctx.get_executor(), {}, {}).first; }
  std::vector<control::NearbyFileDesc> files(std::size_t n = 1) {
    return std::vector<control::NearbyFileDesc>(
        n, control::NearbyFileDesc{std::string(32, '0'), "a.txt", 3, std::string(64, '1'), std::string(64, '2'),
                                   {std::string(64, '1')}, 4096});
  }
};

void Wire::begin_negotiation(const std::string& key, std::optional<std::string>, std::shared_ptr<TransferEventListener>) {
  w_.begun.push_back(key);
}
void Wire::end_negotiation(const std::string& key) { w_.ended_negotiations.push_back(key); }
boost::asio::awaitable<Result<paths::SendPathOutcome>> Wire::run_send_path(paths::SendPathInput input) {
  const std::string key = encoding::to_hex(input.session_id);
  const auto ex = co_await boost::asio::this_coro::executor;
  w_.path_on_runtime.push_back(&boost::asio::query(ex, boost::asio::execution::context) ==
                               &boost::asio::query(w_.runtime_->executor(), boost::asio::execution::context));
  if (w_.service->is_active_outbound_send(key) && w_.service->active_send_ids().set()->lock()->count(key))
    w_.active_during_path.push_back(key);
  if (!w_.path_confirms) co_return fail(PnError::transport("peer did not return candidates within 15s"));
  paths::SendPathOutcome o;
  o.kind = paths::SendPathOutcome::Kind::Confirmed;
  o.lan = paths::LanConfirmed{PeerAddr(boost::asio::ip::make_address("192.168.1.20"), 53317),
                              control::MirrorEngine::create(w_.clock_, ControlWireKind::Lan, w_.plain_wire())};
  co_return o;
}
outbound::NearbySessionParts Wire::session_parts() {
  outbound::NearbySessionParts p;
  p.rungs = std::make_shared<Rungs>();
  p.data_clients = std::make_shared<Clients>();
  p.clock = w_.clock_;
  return p;
}
Clock& Ladder::clock() { return *w_.clock_; }
boost::asio::awaitable<Result<outbound::StartedSendPtr>> Ladder::send_over_anchor(outbound::AnchorSend send) {
  if (!pairing_) {
    // The first own-device send meets a receiver that serves another lane.
    w_.own_sends.push_back(send.session_id);
    if (w_.own_sends.size() == 1)
      co_return fail(PnError::protocol("trust-lane mismatch: we opened the same-account lane, the receiver serves friend"));
    co_return fail(PnError::protocol("no certificate lane in this test"));
  }
  co_return co_await service_.send_paired(std::move(send), *pairing_);
}
boost::asio::awaitable<outbound::RungOutcome> Ladder::open_rung(const std::string&, outbound::Rung rung) {
  w_.rungs_opened.push_back(rung);
  if (rung != outbound::Rung::Lan) co_return outbound::Skipped{};
  co_return outbound::Opened{outbound::ControlAnchor{AnchorClass::Lan, w_.plain_wire(), std::nullopt}};
}

struct Fixture {
  std::shared_ptr<World> world = std::make_shared<World>();
  Fixture() {
    world->service = std::make_shared<NearbySendService>(world, peers::views_of(world->fake));
    world->service->start();
  }
  ~Fixture() {
    world->service->async_stop();
    world->service.reset();  // the world holds the service; the service holds the world
  }
  NearbySendService& service() { return *world->service; }
  // The opening to its end, from this plain thread.
  NearbySendService::Opened open(std::vector<control::NearbyFileDesc> files,
                                 std::optional<std::vector<outbound::Rung>> rungs) {
    return world->runtime_->block_on(service().open_send_session(kNearbySendServicePeer, std::move(files), nullptr, std::move(rungs)));
  }
};

const std::vector<outbound::Rung> kLanOnly{outbound::Rung::Lan};

TEST(NearbySendService, ASendToAPairedDeviceIsRegisteredListedAndActiveOnlyWhileItsDriverRuns) {
  Fixture f;
  f.world->fake->pairings[kNearbySendServicePeer] = pairing();
  auto opened = f.open(f.world->files(), kLanOnly);
  ASSERT_TRUE(opened) << opened.error().display();
  const auto& handle = *opened;
  const std::string id = handle->session_id();
  EXPECT_EQ(id, encoding::to_hex(outbound::SessionId{0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                                                     0x42, 0x42, 0x42, 0x42, 0x42}));
  EXPECT_EQ(f.world->ladders, (std::vector<bool>{true}));
  // Listed under its id; its id was active, in the set the diagnostics read, while the path ran.
  EXPECT_EQ(f.service().send_sessions()->size(), 1u);
  EXPECT_EQ(f.service().send_sessions()->find(id), handle->session());
  EXPECT_EQ(f.world->active_during_path, std::vector<std::string>{id});
  EXPECT_EQ(f.world->path_on_runtime, std::vector<bool>{true});
  EXPECT_FALSE(f.service().is_active_outbound_send(id));
  EXPECT_TRUE(f.service().active_send_ids().set()->lock()->empty());
  // The negotiation stays open for the session; dropping the handle unregisters it.
  EXPECT_EQ(f.world->begun, std::vector<std::string>{id});
  EXPECT_TRUE(f.world->ended_negotiations.empty());
  opened->reset();
  EXPECT_EQ(f.service().send_sessions()->size(), 0u);
}

TEST(NearbySendService, AFailedDriverLeavesNothingActiveOrRegistered) {
  Fixture f;
  f.world->fake->pairings[kNearbySendServicePeer] = pairing();
  f.world->path_confirms = false;
  auto opened = f.open(f.world->files(), kLanOnly);
  ASSERT_FALSE(opened);
  ASSERT_EQ(f.world->active_during_path.size(), 1u);
  EXPECT_FALSE(f.service().is_active_outbound_send(f.world->active_during_path[0]));
  EXPECT_EQ(f.service().send_sessions()->size(), 0u);
  EXPECT_EQ(f.world->ended_negotiations, f.world->begun);
}

TEST(NearbySendService, DevicesItCannotSendTo) {
  struct Row {
    std::string what;
    std::function<void(World&)> arrange;
    std::size_t files;
    ErrorKind kind;
    std::string text;  // empty: any
  };
  const std::vector<Row> rows{
      {"unknown", [](World&) {}, 1, ErrorKind::Protocol, "not paired with aaaa"},
      {"revoked", [](World& w) { w.fake->revoked_ids.insert(kNearbySendServicePeer); }, 1, ErrorKind::UnknownDevice, ""},
      {"ended quick share", [](World& w) { w.ended[kNearbySendServicePeer] = "Beta's laptop"; }, 1, ErrorKind::Protocol,
       "quick share with Beta's laptop ended \u2014 ask for a new code"},
      {"ended nameless quick share", [](World& w) { w.ended[kNearbySendServicePeer] = ""; }, 1, ErrorKind::Protocol,
       "quick share with that device ended \u2014 ask for a new code"},
      {"no files", [](World& w) { w.fake->pairings[kNearbySendServicePeer] = pairing(); }, 0,
       ErrorKind::InvalidArgument, "no files in nearby send session"},
      {"too many files", [](World& w) { w.fake->pairings[kNearbySendServicePeer] = pairing(); }, 4097,
       ErrorKind::InvalidArgument, "too many files in send session"},
  };
  for (const Row& row : rows) {
    Fixture f;
    row.arrange(*f.world);
    auto opened = f.open(f.world->files(row.files), kLanOnly);
    ASSERT_FALSE(opened) << row.what;
    EXPECT_EQ(opened.error().kind(), row.kind) << row.what << ": " << opened.error().display();
    if (!row.text.empty()) EXPECT_EQ(opened.error().message(), row.text) << row.what;
    EXPECT_TRUE(f.world->ladders.empty()) << row.what << ": nothing is dialled";
    EXPECT_EQ(f.service().send_sessions()->size(), 0u);
  }
  {  // A device of this account goes up the ladder without a pairing.
    Fixture f;
    f.world->fake->siblings.push_back(kNearbySendServicePeer);
    auto opened = f.open(f.world->files(), kLanOnly);
    EXPECT_FALSE(opened);
    EXPECT_EQ(f.world->ladders, (std::vector<bool>{false}));
  }
}

TEST(NearbySendService, AParkedSendIsCancelledByItsIdAndNotRetriedAfterTheStop) {
  Fixture f;
  f.world->fake->pairings[kNearbySendServicePeer] = pairing();
  auto sink = std::make_shared<::pn::test::sender::RecordingSink>();
  Id16 sid{};
  sid.fill(0x33);
  const std::string id = encoding::to_hex(sid);
  EXPECT_FALSE(f.service().awaits_retry(id));
  f.service().parts().parked->park(kNearbySendServicePeer, {}, sink, sid, 1);
  EXPECT_TRUE(f.service().awaits_retry(id));
  EXPECT_FALSE(f.service().awaits_retry("not hex"));
  EXPECT_FALSE(f.service().cancel_parked_send("not hex"));
  EXPECT_TRUE(f.service().cancel_parked_send(id));
  EXPECT_EQ(sink->count_of("cancelled here"), 1u);
  EXPECT_FALSE(f.service().parts().parked->holds(kNearbySendServicePeer));
  EXPECT_FALSE(f.service().awaits_retry(id));
  EXPECT_FALSE(f.service().cancel_parked_send(id));  // nothing left under it
  // A retry that is dialling is marked, and ends before its transfer.
  f.service().parts().retrying.lock()->emplace(id, false);
  EXPECT_TRUE(f.service().awaits_retry(id));
  EXPECT_TRUE(f.service().cancel_parked_send(id));
  EXPECT_TRUE(f.service().parts().retrying.lock()->at(id));
  f.service().parts().retrying.lock()->erase(id);
  EXPECT_FALSE(f.service().awaits_retry(id));
  // After the stop a peer seen again starts no retry; its send stays parked.
  f.service().parts().parked->park(kNearbySendServicePeer, {}, sink, sid, 1);
  f.service().async_stop();
  EXPECT_FALSE(f.service().resume_parked_send(kNearbySendServicePeer));
  EXPECT_TRUE(f.service().parts().parked->holds(kNearbySendServicePeer));
}

// The page's command awaits the opening from a task of its own runtime, and
// a task of the session's single worker may too: nothing on the way blocks
// a thread, so neither waits on a worker the opening needs.
TEST(NearbySendService, TheOpeningIsOneTaskOnTheSessionsRuntimeWhateverAwaitsIt) {
  auto caller = SafeRuntime::build(RuntimeOptions{.worker_threads = 1});
  ASSERT_TRUE(caller);
  Fixture f;
  f.world->fake->pairings[kNearbySendServicePeer] = pairing();
  // Empty when the send was opened and listed, else what went wrong.
  auto await_open = [](std::shared_ptr<NearbySendService> service,
                       std::vector<control::NearbyFileDesc> files) -> boost::asio::awaitable<std::string> {
    auto opened = co_await service->open_send_session(kNearbySendServicePeer, std::move(files), nullptr, kLanOnly);
    if (!opened) co_return opened.error().display();
    const std::size_t listed = service->send_sessions()->size();
    opened->reset();
    co_return listed == 1 ? std::string() : "listed " + std::to_string(listed);
  };
  for (SafeRuntime* rt : {caller->get(), f.world->runtime_.get()}) {
    auto said = rt->spawn(await_open(f.world->service, f.world->files())).wait();
    ASSERT_TRUE(said) << "the task was dropped";
    EXPECT_EQ(*said, "");
  }
  EXPECT_EQ(f.world->path_on_runtime, (std::vector<bool>{true, true}));
  EXPECT_EQ(f.service().send_sessions()->size(), 0u);
}

// A blocking verb called from a task on the runtime.
void on_a_worker(void (*verb)(World&)) {
  Fixture f;
  f.world->fake->pairings[kNearbySendServicePeer] = pairing();
  auto rt = SafeRuntime::build();
  auto h = (*rt)->spawn([](std::shared_ptr<World> w, void (*v)(World&)) -> boost::asio::awaitable<void> {
    v(*w);
    co_return;
  }(f.world, verb));
  h.wait();
}

TEST(NearbySendServiceDeathTest, TheBlockingVerbsRefuseARuntimeWorker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(on_a_worker([](World& w) { (void)w.service->drive(outbound::NearbySendRequest{}); }),
               "driving a nearby send blocks its caller");
}

}  // namespace
}  // namespace pn::nearby_send

namespace pn::nearby_send {
namespace {

// The Bluetooth LE send command to a device of this account walks Ble, Lan,
// Server inside the lane heal; the heal's second run takes no caller's id.
TEST(NearbySendService, TheBleCommandsSendToAnOwnDeviceRunsTheOwnLadderInsideTheHeal) {
  Fixture f;
  f.world->fake->siblings = {kNearbySendServicePeer};
  auto opened = f.world->runtime_->block_on(f.service().open_ble_command_send(kNearbySendServicePeer, f.world->files(), nullptr));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "no certificate lane in this test");
  using outbound::Rung;
  // Each run: BLE skipped, the LAN anchor opens and its send stops the walk.
  EXPECT_EQ(f.world->rungs_opened, (std::vector<Rung>{Rung::Ble, Rung::Lan, Rung::Ble, Rung::Lan}));
  EXPECT_EQ(f.world->heal_->refreshes, 1);
  ASSERT_EQ(f.world->own_sends.size(), 2u);

  // The plain opening runs once, no heal.
  Fixture plain;
  plain.world->fake->siblings = {kNearbySendServicePeer};
  auto once = plain.open(plain.world->files(), std::nullopt);
  ASSERT_FALSE(once);
  EXPECT_EQ(plain.world->own_sends.size(), 1u);
  EXPECT_EQ(plain.world->heal_->refreshes, 0);
}

}  // namespace
}  // namespace pn::nearby_send
