// The peer Wi-Fi service alone over fakes of its context and two fake ports
// on a manual clock: the sending device's send path forms the group with the
// receiving device's service over one sealed control pipe, each side holds
// its group until the transfer lets it go, and a refusal on either side
// ends both attempts with the peer told. The awdl lane runs over two real
// lane bridges joined by an in-memory platform link.
#include "session/peer_wifi/peer_wifi_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "domain/crypto/encoding.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "core/transports/awdl_mux/lane_rig.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "services/control/engine/mirror.hpp"
#include "services/nearby/recv/group_hold.hpp"
#include "services/sessions/paths/probe.hpp"
#include "support/control_pipe.hpp"
#include "support/fake_peer_wifi_port.hpp"
#include "transports/awdl_mux/dial_auth.hpp"
#include "transports/awdl_mux/mux.hpp"

namespace pn::peer_wifi_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sorts before kB as text, so with the Host role in send() this device hosts. Its first eight
// characters, 00000000, are what the refused consent message names.
const std::string kA = "0000000000000000000000000000000000000000000000000000000000000001";
const std::string kB = "aaaabbbbccccddddeeeeffff00001111aaaabbbbccccddddeeeeffff00001111";
// Thirty-two hex digits, which send() decodes to the 16 bytes of a probe session. The context
// turns them back into text, so a recorded confirm can be compared with this string directly.
const std::string kSession = "00112233445566778899aabbccddeeff";
// The two tokens differ so that a side handing its link the pair in the wrong order fails the
// comparison of what each link adopted.
const std::string kTokenA = "0123456789abcdef0123456789abcdef";
const std::string kTokenB = "fedcba9876543210fedcba9876543210";

// The default for both devices and for both records given to send(): either side could host or
// join, so the role passed to send() alone decides which one does.
control::PeerWifiCapsAdv both_ways() {
  control::PeerWifiCapsAdv c;
  c.can_host_ap = c.can_join_ap = true;
  c.host_keeps_sta = true;
  return c;
}

// Says nothing about hosting or joining a group, so awdl is the one lane set here. The token is
// optional because a device's own caps are set without one and the records given to send() carry
// it.
control::PeerWifiCapsAdv awdl_caps(std::optional<std::string> token) {
  control::PeerWifiCapsAdv c;
  c.awdl = true;
  c.awdl_token = std::move(token);
  return c;
}

// The platform's awdl link: what it was handed, armed with and let go of.
struct FakeAwdlLink final : platform::awdl::AwdlLink {
  std::mutex m;
  // One entry per call, own token first and the peer's second. A repeated adoption would add an
  // entry and break the equality check in the awdl test.
  std::vector<std::pair<std::string, std::string>> tokens;
  // A count and not a flag, so a second arming or letting go shows up as 2.
  int arms = 0;
  int releases = 0;
  void adopt_tokens(const std::string& local, const std::string& peer) override {
    std::lock_guard l(m);
    tokens.emplace_back(local, peer);
  }
  void arm() override {
    std::lock_guard l(m);
    ++arms;
  }
  void release() override {
    std::lock_guard l(m);
    ++releases;
  }
};

// A bridge whose link never comes up, or that refuses to open.
struct StubBridge final : platform::awdl::ByteBridge {
  // What the service sees when it asks whether the peer link is there. A test may flip it in the
  // middle of a wait to let one side come up late.
  bool up = false;
  // When set, both kinds of open fail with this text as a transport error. When empty, both
  // succeed at once without a socket, and the dialing side gets a default BridgeDialInfo.
  std::optional<std::string> open_error;
  // Counted even after a refused open: a failed attempt is expected to close its bridge exactly
  // once.
  int closes = 0;
  bool has_platform_link() override { return up; }
  asio::awaitable<Result<platform::awdl::BridgeDialInfo>> open_dialing_bridge() override {
    if (open_error) co_return std::unexpected(PnError::transport(*open_error));
    co_return platform::awdl::BridgeDialInfo{};
  }
  asio::awaitable<Result<void>> open_serving_bridge() override {
    if (open_error) co_return std::unexpected(PnError::transport(*open_error));
    co_return Result<void>{};
  }
  void close_bridge() override { ++closes; }
};

// Gives the service one device's identity and caps and stands in for the confirming dial. Device's
// constructor must fill in io and me before the service starts, because confirm_group_link uses io
// to build its pipe.
struct Context final : PeerWifiServiceContext {
  asio::io_context* io = nullptr;
  std::string me;
  control::PeerWifiCapsAdv caps = both_ways();
  // Left false in these tests, so the consent to join a group has to come from the page listener.
  bool picked = false;
  std::optional<std::string> refuse_confirm;
  struct Confirm {
    std::string session;
    std::string peer;
    std::optional<std::string> local;
  };
  std::vector<Confirm> confirms;
  // Holds the far end of each confirmed connection for as long as the test wants the group's link
  // to work. Clearing the list is how a test cuts that connection.
  std::vector<std::shared_ptr<test::ControlPipeEnd>> far_ends;

  std::string local_device_id() override { return me; }
  control::PeerWifiCapsAdv local_caps() override { return caps; }
  bool picked_on_page(const std::string&) override { return picked; }
  asio::awaitable<Result<ControlTransportHandle>> confirm_group_link(
      paths::ProbeSession session, PeerAddr peer, std::optional<asio::ip::address> local) override {
    // Recorded before the refusal is looked at, so a dial that fails is on record as well. An
    // unbound dial is kept as an empty local address, which the awdl test relies on.
    confirms.push_back({encoding::to_hex(session.session_id), paths::socket_addr_text(peer),
                        local ? std::optional(local->to_string()) : std::nullopt});
    if (refuse_confirm) co_return fail(PnError::transport(*refuse_confirm));
    // The near end goes to the caller as the confirmed control connection, while the far end stays
    // here and answers nothing by itself.
    auto [near, far] = test::make_control_pipe(io->get_executor(), {.lan = true, .sealed = true}, {.lan = true});
    far_ends.push_back(far);
    co_return ControlTransportHandle(near);
  }
};

// Answers from inside the request callback, so a consent takes no time on the manual clock. With
// no answer set it only counts the request and leaves it open.
struct Page final : PeerWifiConsentListener {
  std::optional<bool> answer;
  int asked = 0;
  void on_consent_request(std::string session_id, std::string) override {
    ++asked;
    if (answer) (void)platform::peer_wifi::answer_consent(session_id, *answer);
  }
};

// One device: its context, port, link table and service.
struct Device {
  Device(asio::io_context& io, std::shared_ptr<ManualClock> clock, std::string id, std::string host_ip)
      : table(clock),
        formation(peer_wifi::LinkTable{table}, std::make_shared<peer_wifi::FormationState>(), clock, [p = port] { return p; },
                  awdl) {
    // The context is completed before the service is made and started in this constructor, since
    // from then on the service may ask it for the id.
    context->io = &io;
    context->me = std::move(id);
    platform::peer_wifi::GroupCredentials creds;
    creds.ssid = "PN-0a1b2c3d";
    creds.psk = "passphrase-of-the-group";
    creds.host_ip = host_ip;
    creds.host_port = 53318;
    port->set_script({.host_creds = creds, .join_up = platform::peer_wifi::ReportUp{host_ip, std::nullopt}});
    // The sink writes into this device's own table, so the reports of the two fake ports cannot
    // mix although both devices live in one process.
    port->set_sink(std::make_shared<peer_wifi::CoreSink>(peer_wifi::LinkTable{table}));
    service = std::make_shared<PeerWifiService>(context, formation);
    service->start();
  }
  // The order of these members matters: formation is built from port, table and awdl, so all three
  // must be declared before it.
  std::shared_ptr<Context> context = std::make_shared<Context>();
  std::shared_ptr<test::FakePeerWifiPort> port = std::make_shared<test::FakePeerWifiPort>();
  sm::PeerWifiLinkTable table;
  platform::awdl::AwdlRegistry awdl;
  peer_wifi::Formation formation;
  std::shared_ptr<PeerWifiService> service;
};

// Both devices share one io_context and one manual clock, so the two halves of a formation take
// turns on the test's thread and time moves only in run_for(). The io_context and clock come first
// because the devices are built from them, and go last because the devices still refer to them.
struct PeerWifiServiceRig {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Device a{io, clock, kA, "10.99.0.1"};
  Device b{io, clock, kB, "10.99.0.2"};
  std::shared_ptr<test::ControlPipeEnd> wa, wb;
  std::shared_ptr<Page> page = std::make_shared<Page>();
  std::shared_ptr<test::FakePeerWifiPort> registered = std::make_shared<test::FakePeerWifiPort>();
  PeerWifiServiceRig() {
    auto [x, y] = test::make_control_pipe(io.get_executor(), {.lan = true, .sealed = true}, {.lan = true, .sealed = true});
    wa = x;
    wb = y;
    // The send path asks that some port is registered at all; each device
    // uses its own, whose reports go to its own table.
    platform::peer_wifi::set_adapter(registered);
    // The listener is registered for the whole process, so one page counts the requests of both
    // devices.
    platform::peer_wifi::set_consent_listener(page);
  }
  // The listener, the adapter and the table of group holds live outside the rig. They are emptied
  // here because a test may build one rig after another, and a case in which only the sender fails
  // leaves the receiver's hold behind.
  ~PeerWifiServiceRig() {
    platform::peer_wifi::set_consent_listener(nullptr);
    platform::peer_wifi::set_adapter(nullptr);
    nearby::recv::group_hold::take(kSession);
  }
  // Runs handlers until a poll finds none ready. The restart is needed because an io_context that
  // ran out of work is stopped, and polling it would then return 0 without running anything. The
  // bound keeps handlers that keep posting each other from hanging the test.
  void settle() {
    for (int i = 0; i < 10'000; ++i) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }
  // Settles first, so that waits begun by the last call are in place before time moves. It then
  // goes in steps of at most 100 ms, settling after each, so a wait that starts another is
  // followed in order: 250 ms would be 100, 100 and 50.
  void run_for(std::chrono::milliseconds d) {
    settle();
    for (auto left = d; left.count() > 0; left -= std::min(left, 100ms)) {
      clock->advance(std::min(left, 100ms));
      settle();
    }
  }
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> op) {
    // Stays empty until the operation completes. For an operation giving a Result, *slot asks
    // whether it is done, **slot whether it succeeded, and ***slot is the value.
    auto slot = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(op), [slot](std::exception_ptr e, T v) {
      // Thrown out of the handler, the exception leaves through io.poll() and fails the test
      // instead of being lost in a detached coroutine.
      if (e) std::rethrow_exception(e);
      *slot = std::move(v);
    });
    // The operation has run to its first wait when start() returns, so the order in which a test
    // starts the two sides is the order in which they first act.
    settle();
    return slot;
  }
  // A sends as the send path does; B serves once A's capability record came.
  auto send(ControlTransportHandle anchor = nullptr, peer_wifi::ElectedLane role = peer_wifi::ElectedLane::Host,
            control::PeerWifiCapsAdv local = both_ways(), control::PeerWifiCapsAdv peer = both_ways()) {
    paths::PeerWifiContext ctx;
    ctx.peer_device_id = kB;
    ctx.local_device_id = kA;
    // Binds A's service to this peer and session. The send path runs the formation through it,
    // while the rest of the input describes the wire and both sides' caps.
    ctx.service = a.service->send_formation(kB, paths::ProbeSession{*encoding::from_hex_array<16>(kSession), {}});
    paths::DirectLinkInput in;
    in.session_id = kSession;
    in.wire = wa;
    in.anchor = std::move(anchor);
    in.context = ctx;
    in.local_caps = std::move(local);
    in.peer_caps = std::move(peer);
    in.role = role;  // Host: the smaller id hosts
    in.clock = clock;
    return start(paths::form_direct_link(std::move(in)));
  }
  auto serve(std::optional<std::string> own_token = std::nullopt) {
    // The lambda captures nothing and takes its arguments by value. The closure is gone when
    // start() returns, but parameters are kept in the coroutine's frame and outlive the waits
    // below.
    return start([](std::shared_ptr<test::ControlPipeEnd> wire, std::shared_ptr<PeerWifiService> svc,
                    std::optional<std::string> token) -> asio::awaitable<Result<std::shared_ptr<peer_wifi::GroupHold>>> {
      auto caps = co_await wire->recv();
      // The first message on the wire must be A's capability record, because the service is given
      // the peer's caps as an argument. Anything else ends the serving side with a protocol error.
      if (!caps || !caps->get_if<control::PeerWifiCapsAdv>()) co_return fail(PnError::protocol("no caps first"));
      co_return co_await svc->serve_elected_group(kA, kSession, wire, *caps->get_if<control::PeerWifiCapsAdv>(),
                                                  std::move(token));
    }(wb, b.service, std::move(own_token)));
  }
  // Both devices can only reach each other by awdl; B advertised kTokenB.
  auto send_awdl() {
    // Neither context holds a token. A's reaches B in the record that send() writes to the wire,
    // and B's goes to its service through serve().
    a.context->caps = awdl_caps(std::nullopt);
    b.context->caps = awdl_caps(std::nullopt);
    // B is started first and waits in recv(), but the pair is returned with the sender first.
    auto served = serve(kTokenB);
    auto sent = send(nullptr, peer_wifi::ElectedLane::Awdl, awdl_caps(kTokenA), awdl_caps(kTokenB));
    return std::pair{sent, served};
  }
};

// The metrics are totals for the whole process, so tests read them before acting and compare the
// difference.
std::uint64_t counter(std::string_view name) { return obs::metrics::value(name); }

TEST(PeerWifiService, TheSendersPathFormsTheGroupTheReceiverServesAndEachHoldsItUntilReleased) {
  PeerWifiServiceRig rig;
  rig.page->answer = true;  // the joiner's user is asked: joining drops its Wi-Fi
  const auto formed0 = counter(metric::kPeerWifiGroupsFormed);
  const auto teardowns0 = counter(metric::kPeerWifiTeardowns);
  auto served = rig.serve();
  auto sent = rig.send();
  rig.run_for(2s);
  ASSERT_TRUE(*sent && *served);
  ASSERT_TRUE(**sent) << (**sent).error().message();
  ASSERT_TRUE(**served) << (**served).error().message();
  EXPECT_EQ(rig.page->asked, 1);

  const paths::FormedDirectLink& link = ***sent;
  EXPECT_EQ(paths::socket_addr_text(link.data_addr), "10.99.0.2:53317") << "data goes to the joiner on the group";
  ASSERT_TRUE(link.group_hold);
  ASSERT_EQ(rig.a.context->confirms.size(), 1u);
  EXPECT_EQ(rig.a.context->confirms[0].session, kSession);
  EXPECT_EQ(rig.a.context->confirms[0].peer, "10.99.0.2:53318");
  EXPECT_EQ(rig.a.context->confirms[0].local, "10.99.0.1") << "the dial is bound to the hosted group's address";
  // Each device counts the group it took part in, so one link adds 2.
  EXPECT_EQ(counter(metric::kPeerWifiGroupsFormed) - formed0, 2u);
  EXPECT_EQ(nearby::recv::group_hold::held(), 1u);
  EXPECT_TRUE(rig.a.port->torn_down().empty());
  EXPECT_TRUE(rig.b.port->torn_down().empty());

  // The transfer lets go on both sides: each group goes once.
  const auto gen_a = rig.a.port->hosted().at(0);
  // Both generations are read before the holds go. Comparing the list of torn down generations
  // with a single entry then shows both that the right group went and that it went once.
  const auto gen_b = rig.b.port->joined().at(0).generation;
  (**served).value().reset();
  // The served result and the table of holds by session are both emptied, since the receiving
  // side's group is to stay up while a hold on it remains.
  served->reset();
  nearby::recv::group_hold::take(kSession);
  sent->reset();
  EXPECT_EQ(rig.a.port->torn_down(), std::vector<std::uint64_t>{gen_a});
  EXPECT_EQ(rig.b.port->torn_down(), std::vector<std::uint64_t>{gen_b});
  EXPECT_EQ(counter(metric::kPeerWifiTeardowns) - teardowns0, 2u);
}

// The caller seals the formed link's mirror whole: with the group's
// connection gone, a line goes on over the anchor as it was opened, not
// over the sealed wire the formation spoke on (it would be sealed twice).
TEST(PeerWifiService, TheFormedLinksMirrorFallsBackToTheAnchorAsOpened) {
  PeerWifiServiceRig rig;
  rig.page->answer = true;
  auto [anchor, anchor_far] = test::make_control_pipe(rig.io.get_executor(), {}, {});
  auto served = rig.serve();
  auto sent = rig.send(anchor);
  rig.run_for(2s);
  // A pending attempt has no error to read, so the message is chosen by whether the slot is
  // filled.
  ASSERT_TRUE(*sent && **sent) << (*sent ? (**sent).error().message() : "still forming");
  auto mirror = (***sent).mirror;
  ASSERT_TRUE(mirror);
  // Taken once the formation is over, so that an unchanged count at the end shows the mirror put
  // nothing on the formation's wire.
  const auto formation_lines = rig.wa->sent_lines().size();

  rig.a.context->far_ends.clear();  // the group's connection is gone
  auto line = std::make_shared<ControlMessage>(control::Cancel{kSession, std::nullopt});
  // The mirror and the line go in as shared pointers, whose copies in the coroutine's frame keep
  // both alive while the send is waiting.
  auto out = rig.start([](std::shared_ptr<control::MirrorEngine> m, std::shared_ptr<ControlMessage> l) -> asio::awaitable<Status> {
    co_return co_await m->send(*l);
  }(mirror, line));
  ASSERT_TRUE(*out);
  EXPECT_TRUE(**out) << (**out).error().message();
  // Exactly one line also shows that the formation itself put nothing on the anchor.
  EXPECT_EQ(anchor->sent_lines().size(), 1u);
  EXPECT_EQ(rig.wa->sent_lines().size(), formation_lines);
}

TEST(PeerWifiService, ARefusalOnEitherSideEndsBothAttemptsAndThePeerIsTold) {
  struct Case {
    const char* name;
    // Applied to a fresh rig before either side starts, so it can still change the page's answer,
    // a port's script or a running service.
    std::function<void(PeerWifiServiceRig&)> set_up;
    std::string sender_error;
    // Empty means that the receiver is not expected to fail: its result is not checked, and its
    // hold should still be there at the end.
    std::string receiver_error;
  };
  // The first two cases share the sender's error because a receiver that gives up says so on the
  // wire. A stopped service sends nothing, so there the sender fails only after 20 s of silence.
  const std::vector<Case> cases = {
      {"the receiver's user declines", [](PeerWifiServiceRig& r) { r.page->answer = false; },
       "direct wi-fi link not formed: peer wi-fi handshake (await group address): peer abandoned the formation",
       "no consent to form a direct Wi-Fi link with device 00000000"},
      {"the receiver's port cannot join",
       [](PeerWifiServiceRig& r) {
         r.page->answer = true;
         // An empty script replaces the one set by Device's constructor, so the fake port has no
         // join to report and refuses it.
         r.b.port->set_script({});
       },
       "direct wi-fi link not formed: peer wi-fi handshake (await group address): peer abandoned the formation",
       "peer wi-fi join failed: fake port: joining refused"},
      {"the confirming dial fails",
       [](PeerWifiServiceRig& r) {
         r.page->answer = true;
         r.a.context->refuse_confirm = "connect control 10.99.0.2:53318: refused";
       },
       "direct wi-fi link not formed: peer wi-fi group formed but the peer did not confirm on group subnet: the "
       "sending half returned no confirmed path",
       ""},
      {"the receiver's service stopped", [](PeerWifiServiceRig& r) { r.b.service->async_stop(); },
       "direct wi-fi link not formed: peer wi-fi handshake (await group address): peer silent for 20s",
       "the peer wi-fi service is not running"},
  };
  for (const auto& c : cases) {
    PeerWifiServiceRig rig;
    c.set_up(rig);
    const auto failed0 = counter(metric::kPeerWifiFormationsFailed);
    auto served = rig.serve();
    auto sent = rig.send();
    // Long enough to outlast the 20 s of silence in the last case; the other cases use the same
    // span.
    rig.run_for(25s);
    ASSERT_TRUE(*sent && *served) << c.name;
    ASSERT_FALSE(**sent) << c.name;
    EXPECT_EQ((**sent).error().message(), c.sender_error) << c.name;
    if (!c.receiver_error.empty()) {
      ASSERT_FALSE(**served) << c.name;
      EXPECT_EQ((**served).error().message(), c.receiver_error) << c.name;
    }
    EXPECT_GE(counter(metric::kPeerWifiFormationsFailed) - failed0, 1u) << c.name;
    // The sender's hosted group never outlives its failed attempt.
    EXPECT_EQ(rig.a.port->torn_down().size(), rig.a.port->hosted().size()) << c.name;
    // The hold left in the case with no receiver error is the one the rig's destructor takes, so
    // the next case starts again from zero.
    EXPECT_EQ(nearby::recv::group_hold::held(), c.receiver_error.empty() ? 1u : 0u) << c.name;
  }
}

TEST(PeerWifiService, AnAwdlLinkCarriesTheTransferOverTheLaneBridgesAndEachSideLetsItGoOnce) {
  test::lanes::Rig lanes;  // outlives the devices, whose bridges run on it
  // These play B's local control and data planes, and the serving bridge below is pointed at them.
  // The dialing bridge serves nobody, so it gets unused endpoints.
  test::lanes::Listener control_server, data_server;
  PeerWifiServiceRig rig;
  auto dialing = std::make_shared<awdl_mux::AwdlMux>(lanes.rt, test::lanes::unused_endpoint(),
                                                     test::lanes::unused_endpoint(), lanes.pair.a);
  auto serving =
      std::make_shared<awdl_mux::AwdlMux>(lanes.rt, control_server.endpoint(), data_server.endpoint(), lanes.pair.b);
  auto link_a = std::make_shared<FakeAwdlLink>();
  auto link_b = std::make_shared<FakeAwdlLink>();
  rig.a.awdl.set_bridge(dialing);
  rig.a.awdl.set_link(link_a);
  rig.b.awdl.set_bridge(serving);
  rig.b.awdl.set_link(link_b);
  const auto formed0 = counter(metric::kPeerWifiGroupsFormed);
  const auto teardowns0 = counter(metric::kPeerWifiTeardowns);

  auto [sent, served] = rig.send_awdl();
  rig.run_for(1s);
  ASSERT_TRUE(*sent && *served);
  ASSERT_TRUE(**sent) << (**sent).error().message();
  ASSERT_TRUE(**served) << (**served).error().message();
  EXPECT_EQ(rig.page->asked, 0) << "an awdl link disturbs no Wi-Fi, so nobody is asked";
  EXPECT_EQ(counter(metric::kPeerWifiGroupsFormed) - formed0, 2u);
  // Each side's link got both tokens, its own first, and was armed once.
  EXPECT_EQ(link_a->tokens, (std::vector<std::pair<std::string, std::string>>{{kTokenA, kTokenB}}));
  EXPECT_EQ(link_b->tokens, (std::vector<std::pair<std::string, std::string>>{{kTokenB, kTokenA}}));
  EXPECT_EQ(link_a->arms, 1);
  EXPECT_EQ(link_b->arms, 1);

  // The confirming dial went, unbound, to the dialing bridge's control
  // listener, and the data plane is reached through its data listener.
  const paths::FormedDirectLink& link = ***sent;
  EXPECT_EQ(link.role, peer_wifi::ElectedLane::Awdl);
  ASSERT_EQ(rig.a.context->confirms.size(), 1u);
  EXPECT_EQ(rig.a.context->confirms[0].local, std::nullopt);
  auto control_addr = paths::parse_socket_addr(rig.a.context->confirms[0].peer);
  ASSERT_TRUE(control_addr && control_addr->address().is_loopback());
  // The address must be one that the dialing bridge has a token for, which shows the dial went to
  // its listener and not to some other loopback port.
  EXPECT_TRUE(awdl_mux::dial_token_for(*control_addr));
  ASSERT_TRUE(link.data_addr.address().is_loopback());
  auto token = awdl_mux::dial_token_for(link.data_addr);
  ASSERT_TRUE(token);

  // A data-plane connection crosses both bridges to B's data plane and back.
  test::lanes::Conn client = test::lanes::connect_from("127.0.0.1", link.data_addr);
  // A connection to the bridge's listener has to open with the dial token's bytes, and the payload
  // follows. B's data plane then reads "block" as its first five bytes, so the token does not
  // travel on to it.
  test::lanes::Bytes first(token->begin(), token->end());
  for (char c : std::string("block")) first.push_back(static_cast<std::uint8_t>(c));
  client.send(first);
  test::lanes::Conn at_b = data_server.accept();
  ASSERT_TRUE(at_b.ok());
  EXPECT_EQ(at_b.read(5), "block");
  at_b.send(std::string("committed"));
  EXPECT_EQ(client.read(9), "committed");

  // B lets go twice, A once by dropping its hold: each bridge stops, each
  // link goes once, and one tear-down is counted per side.
  auto hold_b = (**served).value();
  hold_b->release();
  hold_b->release();
  EXPECT_EQ(link_b->releases, 1);
  EXPECT_FALSE(serving->session() && !serving->session()->closed()) << "the serving bridge stopped";
  EXPECT_EQ(link_a->releases, 0);
  sent->reset();
  EXPECT_EQ(link_a->releases, 1);
  EXPECT_EQ(awdl_mux::dial_token_for(link.data_addr), std::nullopt) << "the dialing bridge stopped";
  EXPECT_EQ(counter(metric::kPeerWifiTeardowns) - teardowns0, 2u);
  // Dropping the last owners of a hold that was already released must neither release the link
  // again nor count another tear-down.
  hold_b.reset();
  served->reset();
  nearby::recv::group_hold::take(kSession);
  EXPECT_EQ(link_b->releases, 1);
  EXPECT_EQ(counter(metric::kPeerWifiTeardowns) - teardowns0, 2u);
}

TEST(PeerWifiService, AnAwdlAttemptThatCannotBridgeFailsInWordsOnBothSides) {
  struct Case {
    const char* name;
    bool links;  // a platform awdl link is registered
    std::optional<std::string> open_error;
    std::string sender_error;
    std::string receiver_error;
    // Decides three expectations at once. An attempt that ran counts one failure per side and has
    // its link released and its bridge closed once; one turned away beforehand leaves all of these
    // at zero.
    bool counted;  // the attempt ran its steps
  };
  const std::vector<Case> cases = {
      {"no platform awdl link", false, std::nullopt,
       "direct wi-fi link not formed: apple-to-apple direct links (awdl) need a byte bridge, and none is registered",
       "apple-to-apple direct links (awdl) need a byte bridge, and none is registered", false},
      {"the bridge refuses to open", true, "awdl: bind loopback lane: Address already in use",
       "direct wi-fi link not formed: peer wi-fi awdl failed: awdl: bind loopback lane: Address already in use",
       "peer wi-fi awdl failed: awdl: bind loopback lane: Address already in use", true},
  };
  for (const auto& c : cases) {
    PeerWifiServiceRig rig;
    std::shared_ptr<StubBridge> bridges[2] = {std::make_shared<StubBridge>(), std::make_shared<StubBridge>()};
    // Made in both cases, so the releases can be checked even where the link is not registered. A
    // bridge without a link is reported as no bridge at all.
    std::shared_ptr<FakeAwdlLink> links[2] = {std::make_shared<FakeAwdlLink>(), std::make_shared<FakeAwdlLink>()};
    Device* devices[2] = {&rig.a, &rig.b};
    for (int i = 0; i < 2; ++i) {
      // The link counts as up, so waiting for it cannot be the reason the attempt fails.
      bridges[i]->up = true;
      bridges[i]->open_error = c.open_error;
      devices[i]->awdl.set_bridge(bridges[i]);
      if (c.links) devices[i]->awdl.set_link(links[i]);
    }
    const auto failed0 = counter(metric::kPeerWifiFormationsFailed);
    auto [sent, served] = rig.send_awdl();
    rig.run_for(1s);
    ASSERT_TRUE(*sent && *served) << c.name;
    ASSERT_FALSE(**sent) << c.name;
    ASSERT_FALSE(**served) << c.name;
    EXPECT_EQ((**sent).error().message(), c.sender_error) << c.name;
    EXPECT_EQ((**served).error().message(), c.receiver_error) << c.name;
    EXPECT_EQ(counter(metric::kPeerWifiFormationsFailed) - failed0, c.counted ? 2u : 0u) << c.name;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(peer_wifi::LinkTable{devices[i]->table}.size(), 0u) << c.name << ": the attempt's row is gone";
      EXPECT_EQ(links[i]->releases, c.counted ? 1 : 0) << c.name;
      EXPECT_EQ(bridges[i]->closes, c.counted ? 1 : 0) << c.name;
    }
    EXPECT_TRUE(rig.wa->sent_lines().size() == 1u) << c.name << ": no forming notice follows the caps record";
  }
}

TEST(PeerWifiService, AnAwdlLinkThatNeverComesUpFailsAfterTwentySeconds) {
  PeerWifiServiceRig rig;
  auto bridge = std::make_shared<StubBridge>();
  auto link = std::make_shared<FakeAwdlLink>();
  rig.a.awdl.set_bridge(bridge);
  rig.a.awdl.set_link(link);
  rig.b.awdl.set_bridge(std::make_shared<StubBridge>());
  rig.b.awdl.set_link(std::make_shared<FakeAwdlLink>());
  auto [sent, served] = rig.send_awdl();
  // This is 199 steps of 100 ms, which leaves both sides one step short of their 20 s limit.
  rig.run_for(19'900ms);
  EXPECT_FALSE(*sent) << "still waiting for the peer link";
  EXPECT_FALSE(*served);
  bridge->up = true;  // too late for nothing: B's never comes
  // Takes the clock to 20.1 s. A sees its link at the next look and succeeds, while B passes its
  // limit: each side decides by its own bridge.
  rig.run_for(200ms);
  ASSERT_TRUE(*sent && *served);
  ASSERT_TRUE(**sent) << "A's link came up within its 20 s";
  ASSERT_FALSE(**served);
  EXPECT_EQ((**served).error().message(), "peer wi-fi awdl failed: no peer link within 20s");
  EXPECT_EQ(link->arms, 1);
}

}  // namespace
}  // namespace pn::peer_wifi_service
