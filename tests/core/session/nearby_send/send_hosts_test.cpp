// The hosts of a send built alone over fakes of the program's seams, of the
// other families' rungs, of the peers service, of the BLE service's side of a
// send and of the pair-state engine,
// over a transfer table, a guidance registry and a history of their own: the
// ladder's rungs go to whoever opens them, the LAN addresses are dialled in
// the peers service's order, the wire side's candidates and unknown-peer
// answers, a finished send's history record, and nothing once the program
// is closing.
#include "session/nearby_send/send_hosts.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "platform/posix/file_storage.hpp"
#include "session/nearby_send/ladder_host.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/nearby_send/send_books.hpp"
#include "session/nearby_send/send_wire.hpp"
#include "support/fake_peers.hpp"
#include "support/temp_dir.hpp"

namespace pn::nearby_send {
namespace {

namespace asio = boost::asio;
using outbound::Rung;

const std::string kSendHostsPeer(64, 'a');

struct Anchor final : ControlTransport {
  asio::awaitable<Status> send(const ControlMessage&) override { co_return Status{}; }
  asio::awaitable<Result<ControlMessage>> recv() override { co_return fail(ErrorKind::Transport, "bare"); }
};

struct Salts final : control::SaltAdverts {
  control::SealSaltAdv for_peer(const std::string&) override { return {std::string(32, '0'), {}, {}}; }
};

class Seams final : public SendSeams {
 public:
  std::shared_ptr<void> hold() override { return closing ? nullptr : token; }
  std::optional<asio::ip::address_v4> lan_ipv4() override { return ip; }
  void start_lan_watcher(const std::shared_ptr<control::MirrorEngine>&, control::lan_watch::WatchSpec) override {}
  std::shared_ptr<control::lan_watch::CandidateProber> candidate_prober() override { return nullptr; }
  void history_changed() override { ++history_notices; }
  void record_proven_device_account(const std::string&, const std::string&) override {}

  std::shared_ptr<int> token = std::make_shared<int>(0);
  bool closing = false;
  std::optional<asio::ip::address_v4> ip;
  int history_notices = 0;
};

class FakeBle final : public ble_service::SendLinks {
 public:
  outbound::RungOutcome open_rung(const std::string& peer, bool has_record) override {
    opened.push_back(peer + (has_record ? " record" : " none"));
    return outbound::Skipped{};
  }
  bool vouches(const std::string&) override { return vouching; }
  void accept_salt_advert(const std::string&) override {}
  void mark_exchange_stranded(const std::string& peer) override { stranded.push_back("mark " + peer.substr(0, 1)); }
  void drop_stranded_wire(const std::string& peer) override { stranded.push_back("drop " + peer.substr(0, 1)); }

  bool vouching = false;
  std::vector<std::string> opened, stranded;
};

class FakeRungs final : public SendRungs {
 public:
  Result<std::optional<ControlTransportHandle>> open_server_anchor(const std::string& peer, bool same_account) override {
    server.push_back(peer.substr(0, 1) + (same_account ? " own" : " friend"));
    return server_answer;
  }
  bool has_signal_url() override { return signal_url; }
  void peer_offline(const std::string& peer) override { offline.push_back(peer); }
  void drop_lan_candidate(const std::string&, const asio::ip::tcp::endpoint&) override {}
  std::shared_ptr<outbound::HealHost> heal() override { return nullptr; }

  bool signal_url = false;
  Result<std::optional<ControlTransportHandle>> server_answer = std::optional<ControlTransportHandle>{};
  std::vector<std::string> server, offline;
};

class Lines final : public pair_state::PairStateLines {
 public:
  asio::awaitable<void> handle_line(PairStateLine) override { co_return; }
  std::optional<std::string> lan_unpair_sender(const std::string&) override { return std::nullopt; }
  std::optional<ControlMessage> answer_lan_notice(const std::string&, const std::string&) override { return std::nullopt; }
  Status receive_unknown_peer_nack(const std::string& peer, const std::optional<std::string>& conn,
                                   bool own_reply) override {
    nacks.push_back(peer.substr(0, 1) + " " + conn.value_or("-").substr(0, 4) + (own_reply ? " own" : ""));
    return nack_answer;
  }
  Status on_unknown_peer_nack(const std::string&, bool) override { return {}; }

  Status nack_answer;
  std::vector<std::string> nacks;
};

struct Fixture {
  Fixture() {
    SendDeps deps;
    deps.clock = clock;
    deps.runtime = runtime;
    deps.transfers = transfers;
    deps.pairing = std::make_shared<PairingService>(clock, transfers);
    deps.guidance = guidance;
    deps.history = history;
    deps.storage = std::make_shared<platform::posix::FileStorage>(dir.path());
    deps.history_file = dir / "transfer_history.json";
    deps.salt_adverts = std::make_shared<Salts>();
    deps.ble = ble;
    hosts = std::make_shared<SendHosts>(seams, rungs, std::move(deps), peers::views_of(peers), lines);
    service = std::make_shared<NearbySendService>(hosts, peers::views_of(peers));
  }
  std::unique_ptr<outbound::LadderHost> ladder(std::optional<outbound::NearbyPairing> pairing) {
    return hosts->ladder_host(*service, std::move(pairing));
  }
  // The rung's opening to its end, as the ladder's coroutine awaits it.
  outbound::RungOutcome open(outbound::LadderHost& ladder, Rung rung) {
    return runtime->block_on(ladder.open_rung(kSendHostsPeer, rung));
  }

  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
  std::shared_ptr<sm::PeerTransferTable> transfers = std::make_shared<sm::PeerTransferTable>(clock);
  std::shared_ptr<guidance::Registry> guidance = std::make_shared<guidance::Registry>();
  std::shared_ptr<TransferHistoryStore> history = std::make_shared<TransferHistoryStore>();
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  std::shared_ptr<Seams> seams = std::make_shared<Seams>();
  std::shared_ptr<FakeRungs> rungs = std::make_shared<FakeRungs>();
  std::shared_ptr<FakeBle> ble = std::make_shared<FakeBle>();
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<SendHosts> hosts;
  std::shared_ptr<NearbySendService> service;
};

TEST(SendHostsAlone, OnceTheProgramIsClosingNoHostIsBuilt) {
  Fixture f;
  ASSERT_TRUE(f.hosts->wire());
  ASSERT_TRUE(f.ladder(std::nullopt));
  EXPECT_EQ(f.seams->token.use_count(), 1);  // a dropped host let go of what it held
  f.seams->closing = true;
  EXPECT_FALSE(f.hosts->wire());
  EXPECT_FALSE(f.ladder(std::nullopt));
  EXPECT_FALSE(f.hosts->books());
  EXPECT_FALSE(f.hosts->standing());
  EXPECT_EQ(f.hosts->dial_lan_anchor(kSendHostsPeer).error(), PnError::cancelled());
}

// Each rung goes to the family that opens it; the BLE rung is told whether a
// record (a pairing, or the link's vouching) stands for the peer.
TEST(SendHostsAlone, TheLaddersRungsGoToTheFamiliesThatOpenThem) {
  Fixture f;
  auto paired = f.ladder(outbound::NearbyPairing{});
  auto own = f.ladder(std::nullopt);
  (void)f.open(*paired, Rung::Ble);
  (void)f.open(*own, Rung::Ble);
  f.ble->vouching = true;
  (void)f.open(*own, Rung::Ble);
  EXPECT_EQ(f.ble->opened, (std::vector<std::string>{kSendHostsPeer + " record", kSendHostsPeer + " none", kSendHostsPeer + " record"}));
  // A link silent under the exchange is the BLE service's to mark and drop.
  own->mark_ble_exchange_stranded(kSendHostsPeer);
  own->drop_stranded_ble_wire(kSendHostsPeer);
  EXPECT_EQ(f.ble->stranded, (std::vector<std::string>{"mark a", "drop a"}));

  struct Case {
    const char* what;
    Result<std::optional<ControlTransportHandle>> answer;
    std::size_t outcome;  // the RungOutcome's index
  };
  const std::vector<Case> cases{
      {"not opened", std::optional<ControlTransportHandle>{}, 0},
      {"failed", fail(PnError::transport("relay peer offline")), 1},
      {"opened", std::optional<ControlTransportHandle>{std::make_shared<Anchor>()}, 2},
  };
  for (const auto& c : cases) {
    f.rungs->server_answer = c.answer;
    EXPECT_EQ(f.open(*own, Rung::Server).index(), c.outcome) << c.what;
    EXPECT_EQ(f.open(*own, Rung::FriendServer).index(), c.outcome) << c.what;
  }
  EXPECT_EQ(f.rungs->server.size(), 6u);
  EXPECT_EQ(f.rungs->server[0], "a own");
  EXPECT_EQ(f.rungs->server[1], "a friend");
  // No address in the peers service: the LAN rung is skipped.
  EXPECT_EQ(f.open(*own, Rung::Lan).index(), 0u);

  EXPECT_EQ(own->network_cost(), 3);
  f.seams->ip = asio::ip::make_address_v4("192.168.1.5");
  EXPECT_EQ(own->network_cost(), 1);
  f.peers->siblings.push_back(kSendHostsPeer);
  f.peers->control_addrs[kSendHostsPeer] = asio::ip::tcp::endpoint(asio::ip::make_address("192.168.1.9"), 53318);
  f.rungs->signal_url = true;
  const auto facts = own->skip_facts(kSendHostsPeer);
  EXPECT_TRUE(facts.has_record);  // the link vouches
  EXPECT_TRUE(facts.own_device);
  EXPECT_FALSE(facts.ble_handle);
  EXPECT_EQ(facts.control_addr, "192.168.1.9:53318");
  EXPECT_TRUE(facts.signal_url);
}

// The LAN rung dials the peers service's addresses in order, each once per
// send: one that refuses gives way to the next, and a send that dialled them
// all skips the rung. A paired device is never dialled at an address only an
// announce named (anyone may announce its id): that waits for its pin.
TEST(SendHostsAlone, TheLanRungDialsEachAddressOfTheDialOrderOnce) {
  Fixture f;
  asio::io_context io;
  asio::ip::tcp::acceptor open(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::acceptor announced(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto refusing = closed.local_endpoint();
  closed.close();
  f.peers->dial_orders[kSendHostsPeer] = {peers::DialAddr{refusing, false}, peers::DialAddr{announced.local_endpoint(), true},
                                 peers::DialAddr{open.local_endpoint(), false}};
  auto ladder = f.ladder(outbound::NearbyPairing{});
  const auto first = f.open(*ladder, Rung::Lan);
  ASSERT_EQ(first.index(), 2u);
  EXPECT_EQ(std::get<outbound::Opened>(first).anchor.cls, outbound::AnchorClass::Lan);
  EXPECT_EQ(f.open(*ladder, Rung::Lan).index(), 0u);  // every address dialled
  // A fresh send dials them again; with the listener gone, the last refusal is its answer.
  open.close();
  EXPECT_EQ(f.open(*f.ladder(outbound::NearbyPairing{}), Rung::Lan).index(), 1u);
  // Nothing ever reached the announced address.
  announced.non_blocking(true);
  boost::system::error_code ec;
  (void)announced.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST(SendHostsAlone, TheWireSidesCandidatesNegotiationAndUnknownPeerAnswer) {
  Fixture f;
  auto wire = f.hosts->wire();
  EXPECT_TRUE(wire->own_candidates().empty());
  f.seams->ip = asio::ip::make_address_v4("10.1.2.3");
  ASSERT_EQ(wire->own_candidates().size(), 1u);
  EXPECT_EQ(wire->own_candidates()[0].kind, "lan-host");
  EXPECT_EQ(wire->own_candidates()[0].addr, "10.1.2.3:53318");

  const std::string key(32, '5');
  wire->begin_negotiation(key, std::string("Beta"), nullptr);
  EXPECT_EQ(f.guidance->tracked_negotiations(), 1u);
  wire->end_negotiation(key);
  EXPECT_EQ(f.guidance->tracked_negotiations(), 0u);

  auto taken = wire->unknown_peer(kSendHostsPeer, std::nullopt);
  EXPECT_TRUE(taken.ignored_unauthenticated);
  EXPECT_EQ(taken.error, PnError::transport("peer replied unknown-peer"));
  f.lines->nack_answer = fail(PnError::protocol("pair lost"));
  auto refused = wire->unknown_peer(kSendHostsPeer, std::string("ble-7"));
  EXPECT_FALSE(refused.ignored_unauthenticated);
  EXPECT_EQ(refused.error, PnError::protocol("pair lost"));
  EXPECT_EQ(f.lines->nacks, (std::vector<std::string>{"a lan- own", "a ble- own"}));
}

// A finished send's record: what each file got to, and how the send ended.
TEST(SendHostsAlone, AFinishedSendIsBookedInTheHistory) {
  Fixture f;
  f.clock->set_unix_ms(1'700'000'000'000);
  auto books = f.hosts->books();
  struct Case {
    const char* what;
    Status result;
    sessions::SendOutcome outcome;
    TransferStatus::Kind kind;
    std::vector<std::uint64_t> done;
  };
  const std::vector<Case> cases{
      {"completed", {}, sessions::SendOutcome::Open, TransferStatus::Kind::Completed, {10, 20}},
      {"ended by the peer", fail(PnError::cancelled()), sessions::SendOutcome::EndedByPeer,
       TransferStatus::Kind::Cancelled, {10, 5}},
      {"failed", fail(PnError::transport("cut")), sessions::SendOutcome::Open, TransferStatus::Kind::Failed, {10, 5}},
  };
  int n = 0;
  for (const auto& c : cases) {
    sessions::SendHistoryRecord r;
    r.session_id = "s" + std::to_string(n++);
    r.peer_device_id = kSendHostsPeer;
    r.files = {{"a", 10}, {"b", 20}};
    r.file_index = 1;
    r.file_offset = 5;
    r.result = c.result;
    r.outcome = c.outcome;
    books->record_history(std::move(r));
    auto records = f.history->records.lock();
    const auto& rec = records->back();
    EXPECT_EQ(rec.status.kind, c.kind) << c.what;
    EXPECT_EQ(rec.files.size(), 2u) << c.what;
    for (std::size_t i = 0; i < rec.files.size() && i < c.done.size(); ++i)
      EXPECT_EQ(rec.files[i].bytes_done, c.done[i]) << c.what << " " << i;
    EXPECT_EQ(rec.ended_at, 1'700'000'000) << c.what;
  }
  EXPECT_EQ(f.seams->history_notices, 3);
  EXPECT_TRUE(std::filesystem::exists(f.dir / "transfer_history.json"));
}

}  // namespace
}  // namespace pn::nearby_send
