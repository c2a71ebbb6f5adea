// The send to a device of this account over an opened anchor, over a
// scripted host: where the cert-link keys come from, what the send path and
// the offer are given, what each way out leaves behind; the seal both ends
// of a cert-link session open; the cert-link key against an independent
// computation.
#include "services/sessions/outbound/same_account_send.hpp"

#include <gtest/gtest.h>

#include "core/services/sessions/outbound/rig.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "services/control/engine/mirror.hpp"
#include "services/nearby/same_account/kex_responder.hpp"
#include "support/fake_wire.hpp"
#include "support/fill_keys.hpp"

namespace pn::outbound::same_account {
namespace {

using namespace std::chrono_literals;

const crypto::PublicKey32 kOwnPub = pn::test::pub_of(0x11);
const crypto::PublicKey32 kPeerPub = pn::test::pub_of(0x22);
const crypto::PublicKey32 kAccountPub = pn::test::pub_of(0x33);
const std::string kSameAccountSendPeer = encoding::to_hex(crypto::sha256(kPeerPub));
const std::array<std::uint8_t, 16> kSameAccountSendSid = {0xa0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const std::string kSidHex = encoding::to_hex(kSameAccountSendSid);

struct Clients final : public sessions::DataClients {
  std::shared_ptr<DataEndpoint> lan_client(std::string fp, std::string url) override {
    calls.emplace_back(fp, url);
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

ControlMessage ack(bool accept) { return ControlMessage(control::SessionAck{kSidHex, "", "", accept, "", "", std::nullopt}); }

class Host final : public SameAccountSendHost {
 public:
  void begin_negotiation(const std::string& key, std::shared_ptr<TransferEventListener>) override { begun.push_back(key); }
  void end_negotiation(const std::string& key) override { ended.push_back(key); }
  Result<KexIdentity> local_identity() override {
    ++identity_reads;
    KexIdentity me;
    me.device_pub = kOwnPub;
    me.account_key = kAccountPub;
    me.tls_cert_fp_hex = std::string(64, 'b');
    return me;
  }
  std::optional<CertLinkMaterial> ble_cert_link_keys(const std::string&) override { return first_source; }
  std::optional<CertLinkMaterial> ble_link_cert_keys(const std::string&) override { return second_source; }
  boost::asio::awaitable<Result<CertKexOutcome>> initiate_kex(ControlTransportHandle anchor, const KexIdentity&,
                                                              std::array<std::uint8_t, 16> sid, KexLane) override {
    ++kex_runs;
    kex_anchor = anchor;
    EXPECT_EQ(sid, kSameAccountSendSid);
    if (!kex_result) co_return fail(kex_result.error());
    CertKexOutcome o;
    o.peer_device_id = kex_result->peer_device_id;
    o.peer_device_pub = kex_result->peer_device_pub;
    o.peer_tls_cert_fp = kex_result->peer_tls_cert_fp;
    o.session_key = kex_result->session_key;
    co_return o;
  }
  void record_proven_device_account(const std::string& device, const std::string& account) override {
    proven.emplace_back(device, account);
  }
  void answered_on_lan(const std::string& device, const ControlTransportHandle& anchor) override {
    answered.emplace_back(device, anchor);
  }
  std::vector<std::pair<std::string, ControlTransportHandle>> answered;
  bool ble_handle_known(const std::string&) override { return false; }
  std::vector<control::Candidate> own_candidates() override { return {{"lan-host", "192.168.1.2:53318"}}; }
  boost::asio::awaitable<std::optional<control::Candidate>> prepare_webrtc() override { co_return std::nullopt; }
  std::optional<paths::PeerWifiContext> peer_wifi_for(const std::string& peer, paths::ProbeSession session) override {
    if (!peer_wifi) return std::nullopt;
    peer_wifi_asked.emplace_back(peer, std::move(session.session_key));
    return paths::PeerWifiContext{.peer_device_id = peer};
  }
  bool peer_wifi = false;
  std::vector<std::pair<std::string, crypto::SecretKey32>> peer_wifi_asked;
  bool path_had_peer_wifi = false;
  boost::asio::awaitable<Result<paths::SendPathOutcome>> drive_send_path(paths::SendPathInput input) override {
    path_had_peer_wifi = input.peer_wifi.has_value();
    path_wire = input.wire;
    path_anchor = input.anchor;
    path_key = input.session_key;
    if (path_hook) co_return co_await path_hook(std::move(input));
    if (!path_result) co_return fail(path_result.error());
    auto out = std::move(*path_result);
    path_result = fail(PnError::internal("the send path ran twice"));
    co_return out;
  }
  void record_peer_mirror(const std::string&, const std::string&, const std::shared_ptr<control::MirrorEngine>&,
                          std::shared_ptr<TransferEventListener>) override {
    ++mirrors;
  }
  void start_send_bridge(const std::shared_ptr<control::MirrorEngine>&, SendBridge b) override { bridges.push_back(std::move(b)); }
  boost::asio::awaitable<Status> offer_and_await_accept(ControlTransportHandle sealed,
                                                        control::SessionHello offer) override {
    offer_wire = sealed;
    offers.push_back(offer);
    offer_started_at_offer = started && started->load();
    // The real wait, against a receiver that answers with the scripted ack.
    auto answer = [](ControlTransportHandle w, std::optional<ControlMessage> reply,
                     std::vector<ControlMessage>* heard) -> boost::asio::awaitable<void> {
      auto got = co_await w->recv();
      if (got) heard->push_back(*got);
      if (got && reply) (void)co_await w->send(*reply);
    };
    boost::asio::co_spawn(rig.ctx, answer(receiver_end ? receiver_end : far, receiver_reply, &receiver_heard),
                          boost::asio::detached);
    co_return co_await outbound::offer_and_await_accept(sealed, std::move(offer), *rig.clock);
  }
  NearbySessionParts session_parts() override {
    NearbySessionParts p;
    p.registry = registry;
    p.data_clients = clients;
    p.clock = rig.clock;
    return p;
  }

  // A confirmed LAN path whose mirror's wire reaches `far`.
  paths::SendPathOutcome confirmed(std::vector<control::Candidate> theirs = {}) {
    paths::SendPathOutcome o;
    o.kind = paths::SendPathOutcome::Kind::Confirmed;
    o.lan = paths::LanConfirmed{PeerAddr{boost::asio::ip::make_address("192.168.1.9"), 53317},
                                control::MirrorEngine::create(rig.clock, ControlWireKind::Lan, near)};
    o.exchange.candidates.candidates = std::move(theirs);
    return o;
  }

  test::OutboundRig rig;
  std::shared_ptr<pn::test::FakeWire> near, far;
  Host() { std::tie(near, far) = pn::test::make_fake_link(rig.clock, rig.ctx.get_executor()); }

  // In place of the scripted path result: what the path does with its input.
  std::function<boost::asio::awaitable<Result<paths::SendPathOutcome>>(paths::SendPathInput)> path_hook;
  // The receiver's end of the offer (the far end of `near` when unset) and what it heard.
  ControlTransportHandle receiver_end;
  std::vector<ControlMessage> receiver_heard;
  std::optional<CertLinkMaterial> first_source, second_source;
  Result<CertKexOutcome> kex_result = fail(PnError::internal("unset"));
  Result<paths::SendPathOutcome> path_result = fail(PnError::transport("peer did not return candidates within 15s"));
  std::optional<ControlMessage> receiver_reply = ack(true);
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  int identity_reads = 0, kex_runs = 0, mirrors = 0;
  bool offer_started_at_offer = false;
  std::vector<std::string> begun, ended;
  std::vector<std::pair<std::string, std::string>> proven;
  ControlTransportHandle kex_anchor, path_wire, path_anchor, offer_wire;
  crypto::SecretKey32 path_key;
  std::vector<SendBridge> bridges;
  std::vector<control::SessionHello> offers;
  std::shared_ptr<sessions::SendSessionRegistry> registry = std::make_shared<sessions::SendSessionRegistry>();
  std::shared_ptr<Clients> clients = std::make_shared<Clients>();
};

CertKexOutcome kex_outcome(const crypto::PublicKey32& peer_pub) {
  CertKexOutcome o;
  o.peer_device_id = encoding::to_hex(crypto::sha256(peer_pub));
  o.peer_device_pub = peer_pub;
  o.peer_tls_cert_fp = std::string(64, 'f');
  o.session_key = pn::test::key_of(0x5a);
  return o;
}

// The send to its end, the clock stepping while it waits.
Result<std::unique_ptr<sessions::SendSessionHandle>> send(Host& h, AnchorSendRequest req) {
  auto out = h.rig.run(send_over_anchor(h, std::move(req)), 1000ms, 200);
  if (!out) return fail(PnError::internal("the send did not end"));
  return std::move(*out);
}

AnchorSendRequest request(Host& h, AnchorClass cls) {
  AnchorSendRequest r;
  r.peer = kSameAccountSendPeer;
  r.anchor = pn::test::make_fake_link(h.rig.clock, h.rig.ctx.get_executor()).first;
  r.anchor_class = cls;
  r.files = {control::NearbyFileDesc{std::string(32, '0'), "a.txt", 3, std::string(64, '1'), std::string(64, '2'),
                                     {std::string(64, '1')}, 4096}};
  r.lane = session_kex::OwnAccount{};
  r.session_id = kSameAccountSendSid;
  r.offer_started = h.started;
  return r;
}

TEST(SameAccountSend, LanAnchorRunsTheExchangeThenOffersOnTheSealedMirror) {
  Host h;
  h.kex_result = kex_outcome(kPeerPub);
  h.path_result = h.confirmed({{"lan-host", "192.168.1.9:53318"}});
  auto req = request(h, AnchorClass::Lan);
  auto anchor = req.anchor;
  auto out = send(h, std::move(req));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ((*out)->session_id(), kSidHex);
  EXPECT_EQ(h.registry->size(), 1u);

  EXPECT_EQ(h.kex_runs, 1);
  EXPECT_EQ(h.kex_anchor, anchor);
  // The exchange's key keys the seal and the path; the path runs sealed.
  EXPECT_EQ(h.path_key, pn::test::key_of(0x5a));
  ASSERT_TRUE(h.path_wire);
  EXPECT_TRUE(h.path_wire->is_sealed());
  EXPECT_NE(h.path_wire, anchor);
  EXPECT_EQ(h.path_anchor, anchor);
  // The peer answered at the anchor's address; it is proven a device of this account.
  ASSERT_EQ(h.answered.size(), 1u);
  EXPECT_EQ(h.answered[0], std::make_pair(kSameAccountSendPeer, anchor));
  ASSERT_EQ(h.proven.size(), 1u);
  EXPECT_EQ(h.proven[0].first, kSameAccountSendPeer);
  EXPECT_EQ(h.proven[0].second, encoding::to_hex(crypto::sha256(kAccountPub)));
  // The bridge starts without a peer id; the offer follows the flag.
  ASSERT_EQ(h.bridges.size(), 1u);
  EXPECT_FALSE(h.bridges[0].peer_device_id.size());
  ASSERT_EQ(h.offers.size(), 1u);
  EXPECT_TRUE(h.offer_started_at_offer);
  EXPECT_EQ(h.offers[0].session_id, kSidHex);
  EXPECT_EQ(*encoding::base64_decode(h.offers[0].eph_pub), std::vector<std::uint8_t>(kOwnPub.begin(), kOwnPub.end()));
  EXPECT_EQ(h.offers[0].files.value().size(), 1u);
  // The session's data client is pinned to the fingerprint the exchange gave.
  ASSERT_EQ(h.clients->calls.size(), 1u);
  EXPECT_EQ(h.clients->calls[0].first, std::string(64, 'f'));
  EXPECT_EQ(h.clients->calls[0].second, "https://192.168.1.9:53317");
  // The negotiation lives on with the session.
  EXPECT_EQ(h.begun, std::vector<std::string>{kSidHex});
  EXPECT_TRUE(h.ended.empty());
}

TEST(SameAccountSend, BleAnchorTakesTheLinkKeysAndRunsNoExchange) {
  CertLinkMaterial m;
  m.shared_secret = pn::test::key_of(0x09);
  m.peer_device_pub = kPeerPub;
  m.peer_tls_cert_fp = std::string(64, 'e');
  for (int source : {1, 2}) {
    SCOPED_TRACE(source);
    Host h;
    (source == 1 ? h.first_source : h.second_source) = CertLinkMaterial{m.shared_secret, m.peer_device_pub, m.peer_tls_cert_fp};
    h.path_result = h.confirmed();
    auto out = send(h, request(h, AnchorClass::Ble));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(h.kex_runs, 0);
    EXPECT_EQ(h.path_key, derive_cert_link_key(kOwnPub, kPeerPub, kSameAccountSendSid, m.shared_secret.span()));
    EXPECT_TRUE(h.bridges.empty());  // no "lan-host" candidate
    EXPECT_TRUE(h.answered.empty());  // no LAN address was tried
    EXPECT_EQ(h.clients->calls.at(0).first, std::string(64, 'e'));
  }
}

TEST(SameAccountSend, Failures) {
  struct Case {
    const char* name;
    std::function<void(Host&, AnchorSendRequest&)> setup;
    ErrorKind kind;
    std::string text;
    int kex_runs;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"no files", [](Host&, AnchorSendRequest& r) { r.files.clear(); }, ErrorKind::InvalidArgument,
       "no files in nearby send session", 0, false},
      {"BLE anchor without link keys", [](Host&, AnchorSendRequest& r) { r.anchor_class = AnchorClass::Ble; },
       ErrorKind::Protocol, "peer has no cert-KEX responder on this rung", 0, false},
      {"exchange fails", [](Host& h, AnchorSendRequest&) { h.kex_result = fail(PnError::protocol("same-account KEX: refused")); },
       ErrorKind::Protocol, "same-account KEX: refused", 1, false},
      {"another device answers", [](Host& h, AnchorSendRequest&) { h.kex_result = kex_outcome(pn::test::pub_of(0x44)); },
       ErrorKind::Protocol, "", 1, false},
      {"send path fails", [](Host& h, AnchorSendRequest&) { h.kex_result = kex_outcome(kPeerPub); }, ErrorKind::Transport,
       "peer did not return candidates within 15s", 1, false},
      {"unknown peer",
       [](Host& h, AnchorSendRequest&) {
         h.kex_result = kex_outcome(kPeerPub);
         paths::SendPathOutcome o;
         o.kind = paths::SendPathOutcome::Kind::UnknownPeer;
         h.path_result = std::move(o);
       },
       ErrorKind::Protocol, "same-account/friend peer replied unknown-peer (no stranger pairing here)", 1, false},
      {"server-p2p outcome",
       [](Host& h, AnchorSendRequest&) {
         h.kex_result = kex_outcome(kPeerPub);
         h.path_result = paths::SendPathOutcome{};
       },
       ErrorKind::Transport, "server-p2p data path is not available on this device", 1, false},
      {"offer refused",
       [](Host& h, AnchorSendRequest&) {
         h.kex_result = kex_outcome(kPeerPub);
         h.path_result = h.confirmed();
         h.receiver_reply = ack(false);
       },
       ErrorKind::Protocol, "receiver rejected the LAN transfer", 1, true},
      {"receiver silent",
       [](Host& h, AnchorSendRequest&) {
         h.kex_result = kex_outcome(kPeerPub);
         h.path_result = h.confirmed();
         h.receiver_reply.reset();
       },
       ErrorKind::Transport, "no LAN accept-ack from receiver", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    auto req = request(h, AnchorClass::Lan);
    c.setup(h, req);
    auto out = send(h, std::move(req));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(out.error().message(), c.text);
    }
    EXPECT_EQ(h.kex_runs, c.kex_runs);
    EXPECT_EQ(h.offers.size(), c.offered ? 1u : 0u);
    EXPECT_EQ(h.started->load(), c.offered);
    // Every failure ends the negotiation it began; nothing is registered.
    EXPECT_EQ(h.begun, std::vector<std::string>{kSidHex});
    EXPECT_EQ(h.ended, std::vector<std::string>{kSidHex});
    EXPECT_EQ(h.registry->size(), 0u);
    if (std::string(c.name) == "another device answers" || std::string(c.name) == "exchange fails") {
      EXPECT_TRUE(h.proven.empty());
      EXPECT_TRUE(h.answered.empty());  // nobody answered for the peer at this address
    }
  }
}

// A peer Wi-Fi lane is offered only by a host that has one, keyed by the
// session's key; a formed group then carries the session's data at the
// peer's group address and stays held while the session lives.
TEST(SameAccountSend, ADirectWifiGroupCarriesTheSessionAndIsHeldForItsLife) {
  {
    Host h;
    h.kex_result = kex_outcome(kPeerPub);
    h.path_result = h.confirmed();
    ASSERT_TRUE(send(h, request(h, AnchorClass::Lan)));
    EXPECT_FALSE(h.path_had_peer_wifi);
  }
  Host h;
  h.peer_wifi = true;
  h.kex_result = kex_outcome(kPeerPub);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  paths::SendPathOutcome o;
  o.kind = paths::SendPathOutcome::Kind::Confirmed;
  o.direct_link = paths::FormedDirectLink{PeerAddr{boost::asio::ip::make_address("10.99.0.2"), 53317},
                                          control::MirrorEngine::create(h.rig.clock, ControlWireKind::Lan, h.near),
                                          std::move(held), peer_wifi::ElectedLane::Host};
  h.path_result = std::move(o);
  auto out = send(h, request(h, AnchorClass::Lan));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(h.path_had_peer_wifi);
  ASSERT_EQ(h.peer_wifi_asked.size(), 1u);
  EXPECT_EQ(h.peer_wifi_asked[0].first, kSameAccountSendPeer);
  EXPECT_EQ(h.peer_wifi_asked[0].second, h.path_key) << "the group is confirmed under the session's key";
  ASSERT_EQ(h.clients->calls.size(), 1u);
  EXPECT_EQ(h.clients->calls[0].second, "https://10.99.0.2:53317");
  EXPECT_FALSE(watch.expired()) << "the group is held while the session lives";
  out->reset();
  h.registry.reset();
  EXPECT_TRUE(watch.expired()) << "and let go with it";
}

// The path of the probed-wire case: the exchange's line on the sealed
// anchor, opened by the receiver; then a mirror of the anchor as opened and
// the probed wire, and the anchor lost at both ends.
boost::asio::awaitable<Result<paths::SendPathOutcome>> probed_path(Host& h,
                                                                   std::optional<Result<ControlMessage>>& exchanged,
                                                                   std::shared_ptr<pn::test::FakeWire> anchor,
                                                                   std::shared_ptr<pn::test::FakeWire> anchor_far,
                                                                   std::shared_ptr<pn::test::FakeWire> probe,
                                                                   paths::SendPathInput in) {
  Status sent = co_await in.wire->send(ControlMessage(control::Candidates{kSidHex, {}}));
  if (!sent) co_return fail(PnError::internal("the candidates did not go out"));
  exchanged = co_await h.receiver_end->recv();
  paths::SendPathOutcome o;
  o.kind = paths::SendPathOutcome::Kind::Confirmed;
  o.lan = paths::LanConfirmed{PeerAddr{boost::asio::ip::make_address("192.168.1.9"), 53317},
                              control::MirrorEngine::create(h.rig.clock, ControlWireKind::Lan, in.anchor)};
  o.lan->mirror->add_wire(probe);
  // The rest of the send rides the probed wire.
  anchor->set_send_mode(pn::test::FakeWire::SendMode::Fail, PnError::transport("anchor gone"));
  anchor_far->push_incoming_error(PnError::transport("anchor gone"));
  co_return o;
}

// After the path, every line of the send goes through one seal over the
// whole mirror that continues the anchor's: on the probed wire it travels
// sealed, and a receiver that seals its own mirror once (as the receiving
// driver does) opens the exchange's line and then the offer in order.
TEST(SameAccountSend, TheProbedWireCarriesSealedLinesTheReceiverOpens) {
  Host h;
  h.kex_result = kex_outcome(kPeerPub);
  auto [anchor, anchor_far] = pn::test::make_fake_link(h.rig.clock, h.rig.ctx.get_executor(), {.lan = true}, {.lan = true});
  auto [probe, probe_far] = pn::test::make_fake_link(h.rig.clock, h.rig.ctx.get_executor(), {.lan = true}, {.lan = true});
  // The receiver: one mirror over its end of the anchor and of the probed wire, sealed once.
  auto rx_mirror = control::MirrorEngine::create(h.rig.clock, ControlWireKind::Lan, anchor_far);
  rx_mirror->add_wire(probe_far);
  h.receiver_end = nearby::same_account_kex::new_peer_seal(rx_mirror, kex_outcome(kPeerPub).session_key, kPeerPub, kOwnPub);
  std::optional<Result<ControlMessage>> exchanged;
  h.path_hook = [&h, &exchanged, anchor, anchor_far, probe](paths::SendPathInput in) {
    return probed_path(h, exchanged, anchor, anchor_far, probe, std::move(in));
  };
  auto req = request(h, AnchorClass::Lan);
  req.anchor = anchor;
  auto out = send(h, std::move(req));
  ASSERT_TRUE(out) << out.error().display();

  ASSERT_TRUE(exchanged && *exchanged);
  EXPECT_TRUE((*exchanged)->get_if<control::Candidates>());
  ASSERT_EQ(h.receiver_heard.size(), 1u);
  const auto* offer = h.receiver_heard[0].get_if<control::SessionHello>();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->session_id, kSidHex);
  // Each way on the probed wire: sealed frames only, the offer and its accept.
  for (const auto& wire : {probe, probe_far}) {
    const auto lines = wire->delivered();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind(), control::ControlKind::Sealed);
  }
}

// The sender's seal and the receiving driver's open each other's frames,
// both ways.
TEST(SameAccountSend, BothEndsOfTheCertLinkSealOpenEachOther) {
  test::OutboundRig rig;
  auto [a, b] = pn::test::make_fake_link(rig.clock, rig.ctx.get_executor());
  const auto key = pn::test::key_of(0x5a);
  auto sender = seal_cert_link(a, key, kOwnPub, kPeerPub);
  auto receiver = nearby::same_account_kex::new_peer_seal(b, key, kPeerPub, kOwnPub);
  auto round = [&](ControlTransportHandle from, ControlTransportHandle to) -> boost::asio::awaitable<Result<ControlMessage>> {
    if (auto s = co_await from->send(ack(true)); !s) co_return fail(s.error());
    co_return co_await to->recv();
  };
  auto there = rig.run(round(sender, receiver), 100ms, 10);
  ASSERT_TRUE(there && *there);
  EXPECT_TRUE((*there)->get_if<control::SessionAck>());
  auto back = rig.run(round(receiver, sender), 100ms, 10);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->get_if<control::SessionAck>());
  // A frame under another key does not open.
  auto stranger = seal_cert_link(a, pn::test::key_of(0x5b), kOwnPub, kPeerPub);
  auto lost = rig.run(round(stranger, receiver), 100ms, 10);
  EXPECT_FALSE(lost.has_value() && lost->has_value());
}

// Recomputed with python3-cryptography's HKDF: salt the session id, key
// material the shared secret, info the label and both key digests in order.
TEST(CertLinkKey, MatchesAnIndependentHkdf) {
  crypto::PublicKey32 own{}, peer{};
  for (std::size_t i = 0; i < 32; ++i) {
    own[i] = static_cast<std::uint8_t>(i);
    peer[i] = static_cast<std::uint8_t>(100 + i);
  }
  const auto secret = pn::test::key_of(0x09);
  const auto expected = encoding::from_hex_array<32>("12bef3d8a56679968f455bcb4986effa6ac83fb44aefe31878c92f4efe8910f9");
  ASSERT_TRUE(expected);
  const auto k = derive_cert_link_key(own, peer, kSameAccountSendSid, secret.span());
  EXPECT_TRUE(std::equal(expected->begin(), expected->end(), k.span().begin()));
  const auto back = derive_cert_link_key(peer, own, kSameAccountSendSid, secret.span());
  EXPECT_TRUE(std::equal(expected->begin(), expected->end(), back.span().begin()));
}

}  // namespace
}  // namespace pn::outbound::same_account
