// The nearby send driver, its session task and the parked-send retry over a
// scripted host: which wire is sealed, what the send path is given, what is
// left behind on each way out.
#include "services/sessions/outbound/nearby_send.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "services/control/engine/mirror.hpp"
#include "services/sessions/outbound/nearby_handshake.hpp"
#include "services/sessions/outbound/parked_resume.hpp"
#include "core/services/sessions/outbound/rig.hpp"
#include "core/services/sessions/sender/sender_fixture.hpp"
#include "support/fake_wire.hpp"

namespace pn::outbound {
namespace {

// Used as the peer's id in requests only. The session's peer_device_id comes from the pairing's
// device key instead, so the two differ in these tests.
const std::string kNearbySendPeer(64, 'a');

// A wire the driver may wrap; the test only compares handles.
std::shared_ptr<::pn::test::FakeWire> plain_wire(boost::asio::io_context& ctx, const std::shared_ptr<Clock>& clock) {
  // Returns only the first end of the link, as nothing in these tests reads from the other. Each
  // call makes a new wire, so equal handles mean the same wire was passed through.
  return ::pn::test::make_fake_link(clock, ctx.get_executor(), {}, {}).first;
}

// Remembers the URL and lane class it was made with, which is what the supervisor's rung list
// shows later. Opening it fails, so a test cannot move data through it by accident.
struct RecordedRung final : public sessions::DataRung {
  explicit RecordedRung(std::string url, std::uint8_t cls = sessions::kLaneLanDirect) : url(std::move(url)), cls(cls) {}
  std::uint8_t lane_class() const override { return cls; }
  boost::asio::awaitable<DataResult<std::shared_ptr<DataEndpoint>>> open() override {
    co_return std::unexpected(DataEndpointError::transport("not opened in this test"));
  }
  bool opens_without_device_change() const override { return true; }
  std::string url;
  std::uint8_t cls;
};

// What a "server-p2p" rung hands out once its data channel opened.
struct ChannelEndpoint final : public DataEndpoint {
  // The transfer calls of this endpoint all fail: the tests go as far as an opened channel and a
  // registered session, and a call that got here would show up as an error.
  boost::asio::awaitable<DataResult<PrepareUploadResp>> prepare(Id16, SessionKeys64, std::vector<FileMeta>) override {
    co_return std::unexpected(DataEndpointError::transport("not used"));
  }
  boost::asio::awaitable<DataStatus> upload(Id16, Id16, std::string, std::uint64_t,
                                            std::span<const std::uint8_t>) override {
    co_return std::unexpected(DataEndpointError::transport("not used"));
  }
  boost::asio::awaitable<DataStatus> upload_stream(Id16, Id16, std::string, std::uint64_t, std::uint64_t,
                                                   ChunkSource&) override {
    co_return std::unexpected(DataEndpointError::transport("not used"));
  }
  bool supports_stream() const override { return true; }
  std::string_view path_class() const override { return "server-p2p"; }
  boost::asio::awaitable<void> close() override { co_return; }
};

struct ChannelRung final : public sessions::DataRung {
  std::uint8_t lane_class() const override { return sessions::kLaneServerP2p; }
  boost::asio::awaitable<DataResult<std::shared_ptr<DataEndpoint>>> open() override {
    // Counted before the outcome is decided, so a failed attempt counts too.
    ++opens;
    // The driver is expected to hand this text on unchanged; the test of a channel that cannot
    // open compares the whole message.
    if (!opens_ok) co_return std::unexpected(DataEndpointError::transport("no data path (webrtc): timed out"));
    co_return endpoint;
  }
  bool opens_without_device_change() const override { return true; }
  bool opens_ok = true;
  int opens = 0;
  // One endpoint for the life of the rung, so opening it again would return the same object.
  std::shared_ptr<DataEndpoint> endpoint = std::make_shared<ChannelEndpoint>();
};

// Hands out scripted rungs and notes the arguments of each call. LAN and peer Wi-Fi URLs go into
// separate lists, so a test can tell which lane was asked for and that the other was not.
struct Rungs final : public sessions::RungFactory {
  std::shared_ptr<sessions::DataRung> lan_rung(std::string fp, std::string url) override {
    fps.push_back(fp);
    urls.push_back(url);
    return std::make_shared<RecordedRung>(url);
  }
  std::shared_ptr<sessions::DataRung> peer_wifi_rung(std::string, std::string url) override {
    wifi_urls.push_back(url);
    return std::make_shared<RecordedRung>(url, sessions::kLanePeerWifi);
  }
  std::shared_ptr<sessions::DataRung> webrtc_rung(ControlTransportHandle control, std::array<std::uint8_t, 16> sid) override {
    // Keeps the control wire the channel would be signalled over. The tests compare it with the
    // sealed anchor, because signalling over the bare anchor is the mistake to catch.
    channel_controls.push_back(control);
    channel_sids.push_back(sid);
    return channel;
  }
  std::vector<std::string> fps, urls, wifi_urls;
  std::vector<ControlTransportHandle> channel_controls;
  std::vector<std::array<std::uint8_t, 16>> channel_sids;
  std::shared_ptr<ChannelRung> channel = std::make_shared<ChannelRung>();  // none: no WebRTC transport
};

struct Clients final : public sessions::DataClients {
  std::shared_ptr<DataEndpoint> lan_client(std::string fp, std::string url) override {
    calls.emplace_back(fp, url);
    // No client is needed: the pinned fingerprint and the URL are the point, and a session still
    // opens and registers with this null.
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

// A scripted host for drive_nearby_send. Each callback notes what the driver passed and answers
// from a field the test can set beforehand, so the order of work can be read back: draw or keep
// the id, begin the negotiation, seal the anchor if need be, run the path, then hello and ack or
// the data channel, and register the session.
class Host final : public NearbySendHost {
 public:
  explicit Host(boost::asio::io_context& ctx) : ctx_(ctx) {}

  Result<LocalNearbyIdentity> nearby_identity() override {
    LocalNearbyIdentity me;
    me.device_pub.fill(7);
    me.tls_fp_hex = std::string(64, 'b');
    return me;
  }
  Result<SessionId> random_session_id() override {
    // Counted even when the draw fails. A resumed send must leave the count at 0.
    ++drawn;
    if (random_fails) return fail(PnError::internal("no entropy"));
    SessionId s{};
    s.fill(0x42);
    return s;
  }
  ActiveSendIds& active_send_ids() override { return ids; }
  void begin_negotiation(const std::string& key, std::optional<std::string> label,
                         std::shared_ptr<TransferEventListener>) override {
    begun.push_back(key);
    labels.push_back(label);
  }
  void end_negotiation(const std::string& key) override { ended.push_back(key); }
  std::vector<control::Candidate> own_candidates() override { return {{"lan-host", "192.168.1.2:53318"}}; }
  bool ble_handle_known(const std::string&) override { return ble_handle; }
  void accept_ble_salt_advert(const std::string&) override { ++ble_adverts; }
  // Does no sealing; it returns a new wire that stands apart from `inner`. Entry n of sealed_inner
  // belongs to entry n of sealed_out, which lets a test follow which wire was wrapped and where
  // the wrapped one went.
  ControlTransportHandle seal_for_peer(const std::string&, const PairingKeys&, ControlTransportHandle inner) override {
    ++seals;
    sealed_inner.push_back(inner);
    auto sealed = plain_wire(ctx_, clock);
    sealed_out.push_back(sealed);
    return sealed;
  }
  boost::asio::awaitable<Result<paths::SendPathOutcome>> run_send_path(paths::SendPathInput input) override {
    // Has to be looked up here, while the path runs: the id is gone from the set again once a
    // failed driver has returned.
    id_active_during_path = ids.contains(encoding::to_hex(input.session_id));
    path_wire = input.wire;
    path_key = input.session_key;
    path_candidates = input.own_candidates;
    path_webrtc = input.webrtc_candidate;
    path_wifi_peer = input.peer_wifi ? std::optional(input.peer_wifi->peer_device_id) : std::nullopt;
    if (!path_result) co_return fail(path_result.error());
    // Moves the scripted outcome out, so one Host serves one successful path. It also means the
    // host keeps no reference to what the outcome holds, on which the check of the direct link's
    // hold relies.
    auto out = std::move(*path_result);
    co_return out;
  }
  boost::asio::awaitable<std::optional<control::Candidate>> webrtc_candidate() override { co_return webrtc; }
  // The probe session is kept so that its key and id can be compared with those of the path;
  // without a running service the driver gets no context at all.
  std::optional<paths::PeerWifiContext> peer_wifi_for(const std::string& peer, paths::ProbeSession session) override {
    if (!peer_wifi) return std::nullopt;
    wifi_probe = std::move(session);
    paths::PeerWifiContext c;
    c.peer_device_id = peer;
    return c;
  }
  bool is_unpair_guarded(const std::string&) override { return unpair_guarded; }
  PnError unpaired_peer_error(const std::string&) override { return PnError::protocol("peer is being unpaired"); }
  void accept_salt_advert(const std::string&, const control::SealSaltAdv& a) override { adverts.push_back(a.salt); }
  void record_peer_mirror(const std::string&, const std::string&, const std::shared_ptr<control::MirrorEngine>&,
                          std::shared_ptr<TransferEventListener>) override {
    ++mirrors;
  }
  void start_send_bridge(const std::shared_ptr<control::MirrorEngine>&, SendBridge b) override {
    bridges.push_back(std::move(b));
  }
  UnknownPeerVerdict unknown_peer(const std::string&, const std::optional<std::string>&) override { return verdict; }
  boost::asio::awaitable<Status> send_hello(ControlTransportHandle wire, control::SessionHello hello) override {
    hello_wire = wire;
    // The hello is noted before the scripted status is returned, so a failing send is visible as
    // well.
    hellos.push_back(std::move(hello));
    co_return hello_status;
  }
  boost::asio::awaitable<Result<std::string>> await_ack(ControlTransportHandle, PairingKeys, SessionId) override {
    co_return ack;
  }
  // Shares the host's own registry, factories and clock, so a test can look at what the session
  // did to them after the driver has returned.
  NearbySessionParts session_parts() override {
    NearbySessionParts p;
    p.registry = registry;
    p.rungs = rungs;
    p.data_clients = clients;
    p.clock = clock;
    return p;
  }

  // Held by reference: the context must outlive the host, whose wires use its executor. The tests
  // declare it first for that reason.
  boost::asio::io_context& ctx_;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ActiveSendIds ids;
  bool random_fails = false, ble_handle = false, unpair_guarded = false;
  int drawn = 0, seals = 0, ble_adverts = 0, mirrors = 0;
  std::vector<std::string> begun, ended, adverts;
  std::vector<std::optional<std::string>> labels;
  std::vector<ControlTransportHandle> sealed_inner, sealed_out;
  bool id_active_during_path = false;
  ControlTransportHandle path_wire, hello_wire;
  crypto::SecretKey32 path_key;
  std::vector<control::Candidate> path_candidates;
  std::optional<control::Candidate> webrtc = control::Candidate{"server-p2p", "192.168.1.2:40001"};
  std::optional<control::Candidate> path_webrtc;
  bool peer_wifi = false;  // a peer Wi-Fi service runs
  std::optional<paths::ProbeSession> wifi_probe;
  std::optional<std::string> path_wifi_peer;
  // A failure by default. Tests of the steps up to the path need no confirmed outcome and end here
  // with a Transport error.
  Result<paths::SendPathOutcome> path_result = fail(PnError::transport("peer did not return candidates within 15s"));
  UnknownPeerVerdict verdict;
  std::vector<SendBridge> bridges;
  std::vector<control::SessionHello> hellos;
  Status hello_status;
  // The fingerprint the ack would carry. It is made of another letter than the peer id and the own
  // fingerprint, so a mix-up of the three shows in the comparison.
  Result<std::string> ack = std::string(64, 'c');
  std::shared_ptr<sessions::SendSessionRegistry> registry = std::make_shared<sessions::SendSessionRegistry>();
  std::shared_ptr<Rungs> rungs = std::make_shared<Rungs>();
  std::shared_ptr<Clients> clients = std::make_shared<Clients>();
};

// Fixed values, so a test can call this again and compute what the driver should have derived. The
// byte 2 in peer_device_pub is the source of the expected peer_device_id, its SHA-256 in hex.
NearbyPairing pairing() {
  NearbyPairing p;
  p.peer_name = "Beta";
  p.keys.own_eph_pub.fill(1);
  p.keys.peer_device_pub.fill(2);
  p.keys.transcript_hash.fill(3);
  p.keys.pairing_key.span()[0] = 4;
  return p;
}

// An outcome as a path returns it after a working LAN probe. The two address arguments have
// separate uses: `theirs` decides whether a bridge is started, which takes a "lan-host" candidate,
// while `data_addr` becomes the base URL of the data plane.
paths::SendPathOutcome confirmed(Host& h, boost::asio::io_context& ctx, std::vector<control::Candidate> theirs,
                                 PeerAddr data_addr) {
  paths::SendPathOutcome o;
  o.kind = paths::SendPathOutcome::Kind::Confirmed;
  o.lan = paths::LanConfirmed{data_addr, control::MirrorEngine::create(h.clock, ControlWireKind::Lan, plain_wire(ctx, h.clock))};
  o.exchange.candidates.candidates = std::move(theirs);
  // The salt advert is always present, so whether it ends up in Host::adverts depends on the
  // anchor class alone: taken for LAN, left for BLE.
  o.exchange.seal_salt = control::SealSaltAdv{std::string(32, 'e'), std::nullopt, std::nullopt};
  return o;
}

NearbySendRequest request(boost::asio::io_context& ctx, Host& h, AnchorClass cls) {
  NearbySendRequest r;
  r.peer = kNearbySendPeer;
  r.anchor = plain_wire(ctx, h.clock);
  r.anchor_class = cls;
  r.pairing = pairing();
  r.files = {control::NearbyFileDesc{std::string(32, '0'), "a.txt", 3, std::string(64, '1'), std::string(64, '2'),
                                     {std::string(64, '1')}, 4096}};
  return r;
}

TEST(NearbySend, SealingFollowsTheAnchorClassAndTheBleHandle) {
  struct Row {
    AnchorClass cls;
    bool handle;
    bool sealed;
  };
  // The whole table of class and handle: BLE is sealed either way, the server signal neither way,
  // and LAN only with a known BLE handle. The path fails in each row, so the seal count covers the
  // anchor and no later hello.
  for (const Row& row : {Row{AnchorClass::Ble, false, true}, Row{AnchorClass::Ble, true, true},
                         Row{AnchorClass::ServerSignal, true, false}, Row{AnchorClass::ServerSignal, false, false},
                         Row{AnchorClass::Lan, true, true}, Row{AnchorClass::Lan, false, false}}) {
    boost::asio::io_context ctx;
    Host h(ctx);
    h.ble_handle = row.handle;
    auto req = request(ctx, h, row.cls);
    // Copied before the request is moved into the driver; the handle is needed afterwards to tell
    // the bare anchor from the sealed wire.
    auto anchor = req.anchor;
    EXPECT_EQ(anchor_is_sealed(row.cls, row.handle), row.sealed);
    auto out = test::run_to_end(drive_nearby_send(h, std::move(req)));
    ASSERT_FALSE(out);
    EXPECT_EQ(h.seals, row.sealed ? 1 : 0) << class_name(row.cls) << " handle " << row.handle;
    if (row.sealed) {
      EXPECT_EQ(h.sealed_inner[0], anchor);
      EXPECT_EQ(h.path_wire, h.sealed_out[0]);
    } else {
      EXPECT_EQ(h.path_wire, anchor);
    }
    // The salt advert is accepted only where the anchor is sealed and a handle is known, so BLE
    // without a handle gives 0 although it is sealed.
    EXPECT_EQ(h.ble_adverts, row.handle && row.sealed ? 1 : 0);
  }
}

TEST(NearbySend, SessionIdLivesInTheActiveSetForTheRunOnly) {
  boost::asio::io_context ctx;
  Host h(ctx);
  auto out = test::run_to_end(drive_nearby_send(h, request(ctx, h, AnchorClass::Lan)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "peer did not return candidates within 15s");
  EXPECT_TRUE(h.id_active_during_path);
  // The id the host draws, 16 bytes of 0x42, in the hex form that serves as key for both the
  // active set and the negotiation.
  const std::string key = encoding::to_hex(SessionId{0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                                                     0x42, 0x42, 0x42, 0x42, 0x42});
  EXPECT_FALSE(h.ids.contains(key));
  // The negotiation was begun with the peer's name and ended on the failure.
  EXPECT_EQ(h.begun, std::vector<std::string>{key});
  EXPECT_EQ(h.labels[0], std::optional<std::string>("Beta"));
  // Exactly one end for the one begin; a second entry would mean that two ways out both closed the
  // negotiation.
  EXPECT_EQ(h.ended, std::vector<std::string>{key});
  EXPECT_EQ(h.path_candidates.size(), 1u);
}

TEST(NearbySend, SessionIdAndTransferKey) {
  {  // A resumed send keeps its id and draws none.
    boost::asio::io_context ctx;
    Host h(ctx);
    auto req = request(ctx, h, AnchorClass::Lan);
    SessionId own{};
    own.fill(9);
    req.session_id = own;
    (void)test::run_to_end(drive_nearby_send(h, std::move(req)));
    EXPECT_EQ(h.drawn, 0);
    EXPECT_EQ(h.begun[0], encoding::to_hex(own));
    // The receive side's formula: HKDF salted with the id, over the pairing key.
    const auto p = pairing();
    // The key formula is spelled out here instead of calling the production helper, so a change on
    // one side alone is noticed. The info is a fixed label followed by the transcript hash.
    crypto::Bytes info{'p', 'e', 'l', 'l', 'u', 'n', '/', 'n', 'e', 'a', 'r', 'b', 'y', '-', 't', 'r', 'a', 'n', 's',
                       'f', 'e', 'r', '/', 'v', '1'};
    info.insert(info.end(), p.keys.transcript_hash.begin(), p.keys.transcript_hash.end());
    const auto prk = crypto::hmac_sha256(own, p.keys.pairing_key.span());
    crypto::Bytes t1(info);
    // HKDF's first output block is HMAC(prk, info, 1), as no earlier block goes in front. SHA-256
    // yields 32 bytes, the length of the key, so this one block is all of it.
    t1.push_back(1);
    const auto okm = crypto::hmac_sha256(prk, t1);
    EXPECT_TRUE(std::equal(okm.begin(), okm.end(), h.path_key.span().begin()));
  }
  {  // A failing random source.
    boost::asio::io_context ctx;
    Host h(ctx);
    h.random_fails = true;
    auto out = test::run_to_end(drive_nearby_send(h, request(ctx, h, AnchorClass::Lan)));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(out.error().message(), "csprng: no entropy");
    // The draw fails before the negotiation begins, so there is nothing that would have to be
    // ended.
    EXPECT_TRUE(h.begun.empty());
  }
}

// The scripted path fails with its usual Transport error, but with the guard set the host's own
// error takes its place. The caller thus hears of the unpairing and not of missing candidates.
TEST(NearbySend, PathFailureUnderTheUnpairGuardIsTheUnpairedError) {
  boost::asio::io_context ctx;
  Host h(ctx);
  h.unpair_guarded = true;
  auto out = test::run_to_end(drive_nearby_send(h, request(ctx, h, AnchorClass::Lan)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "peer is being unpaired");
}

TEST(NearbySend, UnknownPeerAnswers) {
  struct Row {
    std::string peer;
    bool ignored;
    std::string text;
  };
  const std::string cut =
      "peer aaaaaaaaaaaaaaaa replied unknown-peer on an unauthenticated connection \u2014 ignored (AR-6); no data path";
  // The first id is 64 characters and is cut to 16 in the text, the second has 10 and stays whole.
  // The third row is not ignored, so the verdict's own error comes through, kind included.
  for (const Row& row : {Row{kNearbySendPeer, true, cut},
                         Row{"0123456789", true,
                             "peer 0123456789 replied unknown-peer on an unauthenticated connection \u2014 ignored "
                             "(AR-6); no data path"},
                         Row{kNearbySendPeer, false, "downgraded"}}) {
    boost::asio::io_context ctx;
    Host h(ctx);
    paths::SendPathOutcome o;
    o.kind = paths::SendPathOutcome::Kind::UnknownPeer;
    h.path_result = std::move(o);
    h.verdict = {row.ignored, PnError::protocol("downgraded")};
    auto req = request(ctx, h, AnchorClass::Lan);
    req.peer = row.peer;
    auto out = test::run_to_end(drive_nearby_send(h, std::move(req)));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), row.text);
    EXPECT_EQ(out.error().kind(), row.ignored ? ErrorKind::Transport : ErrorKind::Protocol);
  }
  // A cut that would split a character keeps the whole id.
  std::string wide = std::string(15, 'a') + "\xc3\xa9" + std::string(10, 'b');
  // Bytes 16 and 17 of this id are the two bytes of one UTF-8 character, so a cut after 16 would
  // halve it. The text therefore has to contain all 27 bytes.
  EXPECT_NE(unknown_peer_unauthenticated_text(wide).find(wide), std::string::npos);
}

TEST(NearbySend, ConfirmedSendRegistersTheSession) {
  boost::asio::io_context ctx;
  Host h(ctx);
  const PeerAddr data(boost::asio::ip::make_address("192.168.1.20"), 53317);
  // The candidate's port 53318 and the data address's port 53317 differ on purpose: the URLs below
  // must carry the latter.
  h.path_result = confirmed(h, ctx, {{"lan-host", "192.168.1.20:53318"}}, data);
  auto req = request(ctx, h, AnchorClass::Lan);
  auto out = test::run_to_end(drive_nearby_send(h, std::move(req)));
  ASSERT_TRUE(out) << out.error().display();
  const auto& handle = **out;
  EXPECT_EQ(h.registry->size(), 1u);
  EXPECT_EQ(h.registry->find(handle.session_id()), handle.session());
  // The hello went over the sealed mirror, the salt advert of a LAN anchor was taken.
  EXPECT_EQ(h.seals, 1);
  EXPECT_EQ(h.hello_wire, h.sealed_out[0]);
  ASSERT_EQ(h.hellos.size(), 1u);
  EXPECT_TRUE(h.hellos[0].device_cert.empty());
  EXPECT_EQ(h.adverts, std::vector<std::string>{std::string(32, 'e')});
  EXPECT_EQ(h.mirrors, 1);
  // One bridge, before the hello, without a supervisor link.
  ASSERT_EQ(h.bridges.size(), 1u);
  EXPECT_EQ(h.bridges[0].rungs, nullptr);
  // The pinned client and the LAN rung at the confirmed address.
  ASSERT_EQ(h.clients->calls.size(), 1u);
  // The fingerprint is the one from the ack, not the peer id or the local one, since the data
  // connection is pinned to what the receiver signed for.
  EXPECT_EQ(h.clients->calls[0], std::make_pair(std::string(64, 'c'), std::string("https://192.168.1.20:53317")));
  EXPECT_EQ(h.rungs->urls, std::vector<std::string>{"https://192.168.1.20:53317"});
  // Holds the lock on the session's fields to the end of the test; the checks after it read
  // through `f` and must not lock the same fields again.
  auto f = handle.session()->fields().lock();
  EXPECT_EQ(f->peer_tls_fp, std::string(64, 'c'));
  std::array<std::uint8_t, 32> dpub{};
  dpub.fill(2);
  // Derived from the pairing's device key, not taken from the request, whose peer id is a row of
  // the letter a.
  EXPECT_EQ(f->peer_device_id, encoding::to_hex(crypto::sha256(dpub)));
  EXPECT_EQ(f->state, sessions::SendState::Running);
  EXPECT_EQ(f->outcome, sessions::SendOutcome::Open);
  ASSERT_NE(f->supervisor, nullptr);
  EXPECT_EQ(f->supervisor->rung_classes(), std::vector<std::uint8_t>{sessions::kLaneLanDirect});
  EXPECT_TRUE(h.ended.empty());  // the negotiation stays open for the session
}

// A direct Wi-Fi group the send path formed carries the session as a
// confirmed LAN address would: the hello over the group's mirror, the data
// plane at the peer's group address on the group's rung, the group held for
// the session. Without a running peer Wi-Fi service the path gets no context.
TEST(NearbySend, AFormedDirectWifiGroupCarriesTheSession) {
  {
    boost::asio::io_context ctx;
    Host h(ctx);
    (void)test::run_to_end(drive_nearby_send(h, request(ctx, h, AnchorClass::Ble)));
    EXPECT_FALSE(h.path_wifi_peer);
  }
  boost::asio::io_context ctx;
  Host h(ctx);
  h.peer_wifi = true;
  const PeerAddr group(boost::asio::ip::make_address("10.99.0.1"), 53317);
  paths::SendPathOutcome o = confirmed(h, ctx, {{"lan-host", "192.168.1.20:53318"}}, group);
  // Taken before `lan` is reset below, so that the direct link can carry the same mirror and the
  // seal check can recognise it.
  auto mirror = o.lan->mirror;
  auto hold = std::make_shared<int>(1);
  // Watches the hold without extending its life. Once the hold has been moved into the outcome,
  // only whoever received it can keep this from expiring.
  std::weak_ptr<int> held = hold;
  o.direct_link = paths::FormedDirectLink{group, mirror, std::move(hold), peer_wifi::ElectedLane::Join};
  // Leaves the group as the only way to the peer; with a LAN address still set the test could not
  // show which of the two was used.
  o.lan.reset();
  h.path_result = std::move(o);
  auto out = test::run_to_end(drive_nearby_send(h, request(ctx, h, AnchorClass::Ble)));
  ASSERT_TRUE(out) << out.error().display();
  // The path was given the context for this peer, its group probe keyed as the LAN probe is.
  EXPECT_EQ(h.path_wifi_peer, std::optional<std::string>(kNearbySendPeer));
  ASSERT_TRUE(h.wifi_probe);
  EXPECT_TRUE(std::equal(h.wifi_probe->session_key.span().begin(), h.wifi_probe->session_key.span().end(),
                         h.path_key.span().begin()));
  EXPECT_EQ(encoding::to_hex(h.wifi_probe->session_id), h.begun[0]);
  // The BLE anchor's seal, then the hello's seal over the group's mirror.
  ASSERT_EQ(h.seals, 2);
  // Compared as a pointer to the base type, because the same object may have another address when
  // seen as its base class.
  EXPECT_EQ(h.sealed_inner[1].get(), static_cast<ControlTransport*>(mirror.get()));
  EXPECT_EQ(h.hello_wire, h.sealed_out[1]);
  EXPECT_EQ(h.mirrors, 1);
  ASSERT_EQ(h.clients->calls.size(), 1u);
  EXPECT_EQ(h.clients->calls[0].second, "https://10.99.0.1:53317");
  // The group's URL must go to the peer Wi-Fi factory call and not to the LAN one, or the session
  // would report the wrong lane class.
  EXPECT_TRUE(h.rungs->urls.empty());
  EXPECT_EQ(h.rungs->wifi_urls, std::vector<std::string>{"https://10.99.0.1:53317"});
  // The driver has finished and the host gave its outcome away, so a live hold here is owned
  // through the returned session handle.
  EXPECT_FALSE(held.expired());
  auto f = (*out)->session()->fields().lock();
  ASSERT_NE(f->supervisor, nullptr);
  EXPECT_EQ(f->supervisor->rung_classes(), std::vector<std::uint8_t>{sessions::kLanePeerWifi});
}

// A path that chose "server-p2p": the data channel is signalled over the
// anchor sealed with the pairing, whatever its class, and no hello goes first.
TEST(NearbySend, AServerP2pPathOpensTheDataChannelOverTheSealedAnchor) {
  struct Row {
    AnchorClass cls;
    bool handle;
  };
  // Covers anchors that were sealed from the start and anchors that were not. The first kind must
  // reuse its wire and the second must be sealed after the path, so each row ends at exactly one
  // seal.
  for (const Row& row : {Row{AnchorClass::ServerSignal, false}, Row{AnchorClass::Lan, false}, Row{AnchorClass::Lan, true},
                         Row{AnchorClass::Ble, false}}) {
    SCOPED_TRACE(std::string(class_name(row.cls)) + (row.handle ? " with a BLE handle" : ""));
    boost::asio::io_context ctx;
    Host h(ctx);
    h.ble_handle = row.handle;
    h.path_result = paths::SendPathOutcome{};  // Kind::Mirror
    auto req = request(ctx, h, row.cls);
    // No ack arrives on this way, so the fingerprint has to come from the pairing. 32 bytes of
    // 0xab become the text "ab" 32 times over.
    req.pairing.peer_tls_cert_fp.fill(0xab);
    auto anchor = req.anchor;
    auto out = test::run_to_end(drive_nearby_send(h, std::move(req)));
    ASSERT_TRUE(out) << out.error().display();
    // The probe's candidate went into the exchange.
    EXPECT_EQ(h.path_webrtc, h.webrtc);
    // One seal, around the anchor: the same one the exchange ran over when
    // the anchor was sealed from the start.
    ASSERT_EQ(h.seals, 1);
    EXPECT_EQ(h.sealed_inner[0], anchor);
    ASSERT_EQ(h.rungs->channel_controls.size(), 1u);
    // The channel is signalled over the sealed wire; the bare anchor would fail this comparison
    // even in the rows where the exchange itself ran over it.
    EXPECT_EQ(h.rungs->channel_controls[0], h.sealed_out[0]);
    SessionId drawn{};
    drawn.fill(0x42);
    EXPECT_EQ(h.rungs->channel_sids[0], drawn);
    EXPECT_EQ(h.rungs->channel->opens, 1);
    EXPECT_TRUE(h.hellos.empty());
    EXPECT_TRUE(h.clients->calls.empty());  // no LAN client: the channel carries the data
    EXPECT_EQ(h.registry->size(), 1u);
    auto f = (*out)->session()->fields().lock();
    std::string fp;  // the pairing record's fingerprint stands for the ack's
    for (int i = 0; i < 32; ++i) fp += "ab";
    EXPECT_EQ(f->peer_tls_fp, fp);
    std::array<std::uint8_t, 32> dpub{};
    dpub.fill(2);
    EXPECT_EQ(f->peer_device_id, encoding::to_hex(crypto::sha256(dpub)));
    ASSERT_NE(f->supervisor, nullptr);
    EXPECT_EQ(f->supervisor->rung_classes(), std::vector<std::uint8_t>{sessions::kLaneServerP2p});
    EXPECT_TRUE(h.ended.empty());
  }
}

// Two ways to get no channel: the factory returns no rung, or the rung's open fails. Both must end
// as a Transport error with the negotiation closed once and the registry empty, and only the
// second carries the rung's own text.
TEST(NearbySend, AServerP2pPathThatCannotOpenLeavesNothingRegistered) {
  enum class Case { NoTransport, ChannelFails };
  for (const Case c : {Case::NoTransport, Case::ChannelFails}) {
    SCOPED_TRACE(static_cast<int>(c));
    boost::asio::io_context ctx;
    Host h(ctx);
    h.path_result = paths::SendPathOutcome{};
    if (c == Case::NoTransport) h.rungs->channel = nullptr;
    if (c == Case::ChannelFails) h.rungs->channel->opens_ok = false;
    auto out = test::run_to_end(drive_nearby_send(h, request(ctx, h, AnchorClass::Lan)));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ErrorKind::Transport);
    EXPECT_EQ(out.error().message(), c == Case::NoTransport ? "server-p2p data path is not available on this device"
                                                            : "no data path (webrtc): timed out");
    EXPECT_EQ(h.registry->size(), 0u);
    EXPECT_EQ(h.ended.size(), 1u);
    EXPECT_TRUE(h.hellos.empty());
  }
}

TEST(NearbySend, AckFailureLeavesNothingRegistered) {
  boost::asio::io_context ctx;
  Host h(ctx);
  // No candidates from the peer, though the path confirmed an address. The address is enough for
  // the hello, but a bridge needs a "lan-host" entry.
  h.path_result = confirmed(h, ctx, {}, PeerAddr(boost::asio::ip::make_address("fe80::1"), 53317));
  h.ack = fail(PnError::protocol("receiver rejected the nearby session"));
  auto out = test::run_to_end(drive_nearby_send(h, request(ctx, h, AnchorClass::Ble)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "receiver rejected the nearby session");
  EXPECT_EQ(h.registry->size(), 0u);
  EXPECT_TRUE(h.bridges.empty());  // no "lan-host" candidate: no bridge
  // On failure the driver closes the negotiation itself; after a success it stays open for the
  // session.
  EXPECT_EQ(h.ended.size(), 1u);
  // A BLE anchor's salt adverts from the path are not applied.
  EXPECT_TRUE(h.adverts.empty());
}

// Calls open_nearby_session directly with a ready ack, without the driver. The brackets matter
// because an IPv6 address contains colons, and without them the port could not be told from the
// address.
TEST(NearbySend, SessionTaskWritesAnIpv6BaseAddressInBrackets) {
  NearbySessionParts parts;
  parts.registry = std::make_shared<sessions::SendSessionRegistry>();
  auto rungs = std::make_shared<Rungs>();
  auto clients = std::make_shared<Clients>();
  parts.rungs = rungs;
  parts.data_clients = clients;
  parts.clock = std::make_shared<ManualClock>();
  NearbyAcked acked;
  acked.peer_tls_fp = std::string(64, 'd');
  acked.data_addr = PeerAddr(boost::asio::ip::make_address("fe80::1"), 53317);
  acked.session_id.fill(5);
  // Read before `acked` is moved into the call.
  const std::string sid = encoding::to_hex(acked.session_id);
  auto handle = open_nearby_session(parts, std::move(acked));
  EXPECT_EQ(rungs->urls, std::vector<std::string>{"https://[fe80::1]:53317"});
  EXPECT_EQ(clients->calls[0].second, "https://[fe80::1]:53317");
  EXPECT_EQ(handle->session_id(), sid);
  // The returned handle owns the registration, so a caller that wants the session to stay findable
  // has to keep the handle.
  handle.reset();
  EXPECT_EQ(parts.registry->size(), 0u);  // dropping the handle unregisters
}

TEST(NearbySend, RelayPresenceGoesOnlyForARelayAnchorsOfflineTransportError) {
  const PnError offline = PnError::transport("signal: peer offline");
  const PnError other_kind = PnError::protocol("signal: peer offline");
  // One extra character is enough for a no: the text is compared as a whole, not by its beginning.
  // Class, kind and text must all match, and a null error means there was no failure.
  const PnError other_text = PnError::transport("signal: peer offline!");
  EXPECT_TRUE(peer_went_offline(AnchorClass::ServerSignal, &offline));
  EXPECT_FALSE(peer_went_offline(AnchorClass::Lan, &offline));
  EXPECT_FALSE(peer_went_offline(AnchorClass::Ble, &offline));
  EXPECT_FALSE(peer_went_offline(AnchorClass::ServerSignal, &other_kind));
  EXPECT_FALSE(peer_went_offline(AnchorClass::ServerSignal, &other_text));
  EXPECT_FALSE(peer_went_offline(AnchorClass::ServerSignal, nullptr));
}

// ---- the parked-send retry ----

class Resume final : public ResumeHost {
 public:
  bool shutting_down() override { return down; }
  Result<ControlAnchor> dial_lan_anchor(const std::string&) override {
    ++dials;
    if (!dial_ok) return fail(PnError::transport("peer not reachable"));
    // The anchor carries no wire. That is enough because drive() below is scripted as well and
    // does not touch it.
    return ControlAnchor{AnchorClass::Lan, nullptr, std::nullopt};
  }
  std::optional<NearbyPairing> pairing_of(const std::string&) override { return pairing(); }
  // Stands for the whole nearby send. It reads the session id without a check, so the retry must
  // always set one; a parked send resumes under its old id instead of drawing a new one.
  Result<SendHandlePtr> drive(NearbySendRequest r) override {
    driven_ids.push_back(r.session_id);
    driven_files = r.files.size();
    if (!drive_ok) return fail(drive_error);
    auto session = std::make_shared<sessions::SenderSession>([&] {
      sessions::SenderSessionInit init;
      init.session_id = *r.session_id;
      init.clock = std::make_shared<ManualClock>();
      return init;
    }());
    // Registers for real, so the handle that reaches start_session behaves like one from the
    // driver.
    return registry->register_session(session);
  }
  // Notes only whether an error came with the call: true after a failed drive, false after a
  // successful one.
  void on_peer_offline(const std::string&, AnchorClass, const PnError* e) override { offline_calls.push_back(e != nullptr); }
  Status start_session(std::shared_ptr<sessions::SendSessionHandle> h, std::vector<sessions::OutgoingFile> files) override {
    started.push_back(h->session_id());
    started_files = files.size();
    // The lock lives for this statement only, and the outcome is in place before the status is
    // returned, so the caller can read how the run ended.
    if (ended_by) h->session()->fields().lock()->outcome = *ended_by;
    // As the session's run does: a failed run of a send still open parks
    // what it left (here: all but the first file).
    if (!start_status && !ended_by && !files.empty())
      park(kNearbySendPeer, {files.begin() + 1, files.end()}, nullptr, *encoding::from_hex_array<16>(h->session_id()),
           wall_ms(), {}, std::nullopt);
    return start_status;
  }
  void park(const std::string& peer, std::vector<sessions::OutgoingFile> files, std::shared_ptr<TransferEventListener>,
            Id16 sid, std::int64_t now_ms, sessions::DeliveredFiles, std::optional<PnError> untold) override {
    // Keeps the number of files and whether an untold failure came along, which is enough to see
    // what would be offered next time and whether the page still counts as waiting.
    parked.push_back({peer, files.size(), sid, now_ms, untold.has_value()});
  }
  // A fixed wall clock, so the time of a park can be compared exactly.
  std::int64_t wall_ms() override { return 1'700'000'000'000; }

  struct Parked {
    std::string peer;
    std::size_t files;
    Id16 sid;
    std::int64_t at;
    bool waits = false;  // its page was told it waits
  };
  bool down = false, dial_ok = true, drive_ok = true;
  PnError drive_error = PnError::transport("no local data path");
  Status start_status;
  // When set, start_session does not park on its own, and a park that still appears must come from
  // the retry code.
  std::optional<sessions::SendOutcome> ended_by;  // how the started run ended
  int dials = 0;
  std::vector<std::optional<SessionId>> driven_ids;
  std::size_t driven_files = 0, started_files = 0;
  std::vector<bool> offline_calls;
  std::vector<std::string> started;
  std::vector<Parked> parked;
  std::shared_ptr<sessions::SendSessionRegistry> registry = std::make_shared<sessions::SendSessionRegistry>();
};

// Two files, so that a park of the whole job (2) differs from a park of what a failed run left
// (1). Both share one description and differ in path only.
sessions::ParkedRetryJob job() {
  sessions::ParkedRetryJob j;
  j.peer_device_id = kNearbySendPeer;
  j.send.session_id.fill(0x11);
  FileMeta m;
  m.file_name = "a.bin";
  m.size = 10;
  j.send.files = {sessions::OutgoingFile{m, false, "/tmp/a.bin"}, sessions::OutgoingFile{m, false, "/tmp/b.bin"}};
  return j;
}

TEST(ParkedResume, EachWayOut) {
  {  // The core is gone or shutting down: nothing, not even a park.
    // A null host must be handled before anything is called on it; there is nobody left to park
    // with.
    resume_parked_send(nullptr, job());
    auto h = std::make_shared<Resume>();
    h->down = true;
    resume_parked_send(h, job());
    EXPECT_EQ(h->dials, 0);
    EXPECT_TRUE(h->parked.empty());
  }
  {  // Dial fails: parked again at the wall clock.
    auto h = std::make_shared<Resume>();
    h->dial_ok = false;
    resume_parked_send(h, job());
    ASSERT_EQ(h->parked.size(), 1u);
    EXPECT_EQ(h->parked[0].files, 2u);
    EXPECT_EQ(h->parked[0].at, 1'700'000'000'000);
    // Without an anchor the driver is not reached, so the job goes back as it came, with both
    // files.
    EXPECT_TRUE(h->driven_ids.empty());
  }
  {  // A send its page was told waits, not reached yet: it waits on,
     // parked again with the failure it holds back, and its page hears none.
    auto h = std::make_shared<Resume>();
    h->dial_ok = false;
    auto waiting = job();
    // The page has not been told of a failure yet, and the one held back travels in `untold`. It
    // must go along into the new park, or a later end of the send would have no reason to show.
    waiting.failure_told = false;
    waiting.send.untold = PnError::transport("the transfer waited too long for a connection: peer-away");
    auto sink = std::make_shared<::pn::test::sender::RecordingSink>();
    waiting.send.sink = sink;
    resume_parked_send(h, std::move(waiting));
    ASSERT_EQ(h->parked.size(), 1u);
    EXPECT_TRUE(h->parked[0].waits);
    EXPECT_EQ(sink->count_of("failed"), 0u);
  }
  {  // The driver fails: the offline check sees its error, then parked.
    auto h = std::make_shared<Resume>();
    h->drive_ok = false;
    resume_parked_send(h, job());
    // One call with an error. It comes before the park, so the host can judge from the error
    // whether the peer has gone offline.
    EXPECT_EQ(h->offline_calls, std::vector<bool>{true});
    ASSERT_EQ(h->parked.size(), 1u);
    EXPECT_EQ(h->parked[0].sid, job().send.session_id);
  }
  {  // The receiver's user declined the retry: it is not asked again.
    auto h = std::make_shared<Resume>();
    h->drive_ok = false;
    // The same kind and text the handshake gives for a signed refusal. The default Transport error
    // in the block before is parked again; this one is final.
    h->drive_error = PnError::protocol(std::string(kReceiverRejected));
    resume_parked_send(h, job());
    EXPECT_TRUE(h->parked.empty());
  }
  {  // Success: the same session id is driven and started with the files.
    auto h = std::make_shared<Resume>();
    resume_parked_send(h, job());
    ASSERT_EQ(h->driven_ids.size(), 1u);
    EXPECT_EQ(*h->driven_ids[0], job().send.session_id);
    EXPECT_EQ(h->driven_files, 2u);
    // The offline check is made after a success too, with a null error.
    EXPECT_EQ(h->offline_calls, std::vector<bool>{false});
    EXPECT_EQ(h->started, std::vector<std::string>{encoding::to_hex(job().send.session_id)});
    EXPECT_EQ(h->started_files, 2u);
    EXPECT_TRUE(h->parked.empty());
  }
  {  // A failed start is parked again once, with what its run left: the
     // job's own files would offer what the run delivered a second time.
    auto h = std::make_shared<Resume>();
    h->start_status = fail(PnError::transport("no live data rung to open"));
    resume_parked_send(h, job());
    // The scripted start_session has already parked the one file that was left. A second entry
    // would mean that the retry parked the job again on top of it.
    ASSERT_EQ(h->parked.size(), 1u);
    EXPECT_EQ(h->parked[0].files, 1u);
  }
  // A retry its user cancelled, or its peer, is over: not parked again.
  for (auto outcome : {sessions::SendOutcome::EndedHere, sessions::SendOutcome::EndedByPeer}) {
    auto h = std::make_shared<Resume>();
    h->start_status = fail(PnError::transport(std::string(sessions::kSendCancelled)));
    h->ended_by = outcome;
    resume_parked_send(h, job());
    EXPECT_EQ(h->started.size(), 1u);
    // The start failed and the fake did not park, so an empty list shows that the retry looked at
    // the outcome and not at the failed status alone.
    EXPECT_TRUE(h->parked.empty()) << static_cast<int>(outcome);
  }
}

// Each hash field is filled with another byte, so swapped fields would show. 0xAB also checks the
// case of the letters, as the other end compares these as text.
TEST(ParkedResume, WireDescriptionsAreLowercaseHex) {
  FileMeta m;
  m.file_name = "x";
  m.size = 5;
  m.file_id.fill(0xAB);
  m.sha256.fill(0x01);
  m.merkle_root.fill(0xFE);
  m.block_hashes = {Hash32{}};
  m.block_size = 4096;
  const auto d = wire_desc(m);
  EXPECT_EQ(d.file_id, "abababababababababababababababab");
  std::string ones;
  for (int i = 0; i < 32; ++i) ones += "01";
  EXPECT_EQ(d.sha256, ones);
  EXPECT_EQ(d.merkle_root.substr(0, 4), "fefe");
  // One zeroed hash is still one entry of 64 characters: the list keeps its length whatever the
  // hashes hold.
  EXPECT_EQ(d.block_hashes, std::vector<std::string>{std::string(64, '0')});
  EXPECT_EQ(d.block_size, 4096u);
}

}  // namespace
}  // namespace pn::outbound
