/*
 * Runs ControlService over a manual clock and a scripted lane source, and checks which key seals a
 * peer's traffic. Lane records come from the source or from certificate-link keys given to the
 * service; a peer's salt comes from adverts. Key and salt together yield a sealed context, which
 * transports then use to seal and open frames. The tests follow two rules through this chain: a
 * peer's send counter continues across every re-key tried here, and a salt change is taken or
 * refused depending on pairing, MAC, freshness and whether an armed connection is using the
 * context.
 */
#include "services/control/service.hpp"

#include <gtest/gtest.h>

#include "control_seal/transport.hpp"
#include "domain/crypto/concat.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/wire/key.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "support/control_pipe.hpp"
#include "support/fill_keys.hpp"
#include "support/log_capture.hpp"

namespace pn {
namespace {

using control::PairingLaneKeys;
using control::SealLane;
using Validity = control::SealLaneSource::Validity;

constexpr std::string_view kControlServicePeer = "peer-device";
constexpr const char* kControlServiceSid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

using test::key_of;
using test::pub_of;
using test::salt_of;

// The fields stand in for stored records, and a test may change them between two calls. The
// service has to see the change at its next lookup, because the tests never notify it. The peer
// name is ignored, so every peer gets the same record.
struct FakeLanes final : control::SealLaneSource {
  std::optional<PairingLaneKeys> pairing, quick_now, quick_any;
  std::optional<crypto::PublicKey32> own;
  std::optional<PairingLaneKeys> pairing_record(std::string_view) override { return pairing; }
  // ValidNow reads quick_now and any other validity reads quick_any. Filling only quick_any
  // therefore models a record that exists but is not valid at this moment.
  std::optional<PairingLaneKeys> quick_share_record(std::string_view, Validity v) override {
    return v == Validity::ValidNow ? quick_now : quick_any;
  }
  // Empty until a test sets it. Trial-opening a frame depends on it, as the pair test shows by
  // clearing it.
  std::optional<crypto::PublicKey32> own_ordering_value() override { return own; }
};

// The 0xC1 fill matters to the salt test, which recognises the link lane by passing key_of(0xC1)
// again.
control::CertLinkKeys link_keys() { return {{"handle", "fp", "acct"}, key_of(0xC1), pub_of(0xC2)}; }

// The service is built from clock and lanes, and members are initialised in declaration order, so
// both must stay declared above it. GoogleTest builds a new fixture for each test, so no counter
// or salt carries over.
struct Service : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeLanes> lanes = std::make_shared<FakeLanes>();
  ControlService service{clock, salt_of(0x10), lanes};

  // Only loads the counter and does not advance it, so it can be read before the first frame
  // without using up a value.
  std::uint64_t first_counter(const std::shared_ptr<control_seal::SealState>& s) { return s->send_counter()->load(); }
};

// Keeps the order of the lanes, so comparing the result checks precedence as well as membership.
std::vector<SealLane::Kind> kinds(const std::vector<SealLane>& lanes) {
  std::vector<SealLane::Kind> out;
  for (const auto& l : lanes) out.push_back(l.kind);
  return out;
}

TEST_F(Service, LanesAndClasses) {
  using K = SealLane::Kind;
  // Folds "no lane" and the lane's kind into one optional, so a refused class compares equal to
  // nullopt.
  auto picked = [&](int c) { auto l = service.pick_lane(kControlServicePeer, c); return l ? std::optional(l->kind) : std::nullopt; };
  EXPECT_TRUE(service.lanes_of(kControlServicePeer, Validity::ValidNow).empty());
  // The range runs one past each end of the classes 0 to 4, so out-of-range values must also give
  // no lane rather than fail.
  for (int c = -1; c <= 5; ++c) EXPECT_FALSE(picked(c)) << c;

  service.cert_link_keys_for(kControlServicePeer, link_keys());
  EXPECT_EQ(picked(1), std::nullopt);  // only a link: class 1 takes none
  EXPECT_EQ(picked(0), K::CertLink);
  EXPECT_EQ(picked(4), K::CertLink);

  // Only the any-time record is set. Class 3 accepts it, class 4 still prefers the link, and class
  // 1 gets nothing because it asks for a record valid now.
  lanes->quick_any = PairingLaneKeys{key_of(0xB1), pub_of(0xB2)};
  EXPECT_EQ(kinds(service.lanes_of(kControlServicePeer, Validity::AnyTime)), (std::vector{K::CertLink, K::QuickShare}));
  EXPECT_EQ(picked(4), K::CertLink);  // the link comes first without a pairing
  EXPECT_EQ(picked(3), K::QuickShare);
  EXPECT_EQ(picked(1), std::nullopt);  // classes below 3 want a record valid now
  // With the record valid now, class 1 takes it, yet class 2 still gets no lane: neither a link
  // nor a quick share serves that class.
  lanes->quick_now = lanes->quick_any;
  EXPECT_EQ(picked(1), K::QuickShare);
  EXPECT_EQ(picked(2), std::nullopt);

  // A pairing removes the quick share from the list, although both quick records are still set,
  // and it wins every class from 0 to 4, including class 2, which had no lane before.
  lanes->pairing = PairingLaneKeys{key_of(0xA1), pub_of(0xA2)};
  EXPECT_EQ(kinds(service.lanes_of(kControlServicePeer, Validity::AnyTime)), (std::vector{K::Pairing, K::CertLink}));
  for (int c = 0; c < 5; ++c) EXPECT_EQ(picked(c), K::Pairing) << c;

  auto lane = service.pick_lane(kControlServicePeer, 4);
  EXPECT_EQ(lane->seal_key, key_of(0xA1));
  EXPECT_EQ(lane->ordering, pub_of(0xA2));
  // A pairing lane carries no peer state to take; the link lane below hands over the texts it was
  // registered with.
  EXPECT_FALSE(control::take_peer_state_value(*lane));
  // The pairing still wins this first pick. Only the second pick, after the reset, falls back to
  // the link.
  auto link = service.pick_lane(kControlServicePeer, 0);
  lanes->pairing.reset();
  link = service.pick_lane(kControlServicePeer, 0);
  ASSERT_EQ(link->kind, K::CertLink);
  EXPECT_EQ(control::take_peer_state_value(*link)->texts, link_keys().texts);
}

TEST_F(Service, LaneForPeerFallsBackToTheDefaults) {
  // With no lane on record, the key and ordering value passed in come back unchanged. Once a
  // pairing exists, the same arguments are ignored.
  auto choice = service.lane_for_peer(kControlServicePeer, key_of(0x55), pub_of(0x56));
  EXPECT_EQ(choice.seal_key, key_of(0x55));
  EXPECT_EQ(choice.ordering, pub_of(0x56));
  lanes->pairing = PairingLaneKeys{key_of(0xA1), pub_of(0xA2)};
  choice = service.lane_for_peer(kControlServicePeer, key_of(0x55), pub_of(0x56));
  EXPECT_EQ(choice.seal_key, key_of(0xA1));
  EXPECT_EQ(choice.ordering, pub_of(0xA2));
}

TEST_F(Service, SealContextReuseAndACounterThatNeverRepeats) {
  lanes->pairing = PairingLaneKeys{key_of(0xA1), pub_of(0xA2)};
  // The arguments after the key are the own ordering value and then the peer's. Repeating the call
  // with equal inputs must return the same state object, since a second one would start with its
  // own receive window.
  auto s1 = service.seal_context(kControlServicePeer, key_of(0xA1), pub_of(0x01), pub_of(0xA2));
  auto s2 = service.seal_context(kControlServicePeer, key_of(0xA1), pub_of(0x01), pub_of(0xA2));
  EXPECT_EQ(s1, s2);
  ASSERT_EQ(service.sessions_snapshot().size(), 1u);
  EXPECT_EQ(service.sessions_snapshot()[0].second, s1);
  EXPECT_EQ(s1->direction(), 0);  // own ordering value is the smaller one
  // No salt is known yet, so the context key is derived with an empty salt.
  EXPECT_EQ(s1->key(), control_seal::derive_key(key_of(0xA1), {}));
  // A new peer's counter starts from the wall clock, never from a value an
  // earlier run of the core may have used under the same key.
  EXPECT_EQ(first_counter(s1), static_cast<std::uint64_t>(clock->unix_now_ms()) << 16);

  // The set is ordered, so its last element is the highest counter used so far. The checks below
  // expect each re-keyed state to continue at exactly that value plus one.
  std::set<std::uint64_t> used;
  for (int i = 0; i < 3; ++i) used.insert(control_seal::header_counter(control_seal::seal_frame(*s1, {})));

  // A new salt re-keys the pairing lane: a new state, a new window, the same counter.
  service.accept_salt_advert(kControlServicePeer, crypto::Bytes(16, 0x20), std::nullopt, std::nullopt);
  auto s3 = service.seal_context(kControlServicePeer, key_of(0xA1), pub_of(0x01), pub_of(0xA2));
  // The lane key and both ordering values are as before; only the salt differs. That alone must
  // produce a new state with a new key, which starts unarmed because no frame from the peer has
  // opened under it.
  EXPECT_NE(s3, s1);
  EXPECT_NE(s3->key(), s1->key());
  EXPECT_FALSE(s3->armed());
  const auto next = control_seal::header_counter(control_seal::seal_frame(*s3, {}));
  EXPECT_EQ(next, *used.rbegin() + 1);
  used.insert(next);
  // Another key (a session key) continues it too; the older state still seals, sharing it.
  auto s4 = service.seal_context(kControlServicePeer, key_of(0x77), pub_of(0xF0), pub_of(0xA2));
  // The own value 0xF0 is now above the peer's 0xA2, so the direction flips from 0 to 1.
  EXPECT_EQ(s4->direction(), 1);
  used.insert(control_seal::header_counter(control_seal::seal_frame(*s4, {})));
  used.insert(control_seal::header_counter(control_seal::seal_frame(*s1, {})));
  // Three frames from s1, one each from s3 and s4, then one more from s1 make six. A repeated
  // counter would collapse in the set and give a smaller size.
  EXPECT_EQ(used.size(), 6u);

  // Forgetting the peer (unpairing) keeps its counter.
  service.forget_peer(kControlServicePeer);
  EXPECT_TRUE(service.salts_snapshot().empty());
  // With the salt forgotten, the inputs are those of s1 again and lead to the same key. Restarting
  // the counter here would seal two different frames under one key and counter, which is why it
  // must outlive the peer's other state.
  auto s5 = service.seal_context(kControlServicePeer, key_of(0xA1), pub_of(0x01), pub_of(0xA2));
  EXPECT_EQ(control_seal::header_counter(control_seal::seal_frame(*s5, {})), *used.rbegin() + 1);
}

TEST_F(Service, SaltContextByLane) {
  // The salt is stored as given, with no length check on this path. A second call for the same
  // peer does not overwrite it.
  service.salt_for_peer(kControlServicePeer, crypto::Bytes{1, 2, 3});
  service.salt_for_peer(kControlServicePeer, crypto::Bytes{9});  // the first salt stays
  EXPECT_EQ(service.salts_snapshot().at(std::string(kControlServicePeer)), (crypto::Bytes{1, 2, 3}));
  // Opens a context under the given key and reads back the salt that went into it. The snapshot is
  // keyed by peer, so it shows the context just opened.
  auto ctx_for = [&](std::uint8_t key) {
    service.seal_context(kControlServicePeer, key_of(key), pub_of(1), pub_of(2));
    return service.session_contexts_snapshot().at(std::string(kControlServicePeer));
  };
  // No lanes: a key of no lane is salted.
  EXPECT_EQ(ctx_for(0x77), (crypto::Bytes{1, 2, 3}));
  // A certificate link is never salted; a session key beside it is.
  service.cert_link_keys_for(kControlServicePeer, link_keys());
  EXPECT_EQ(ctx_for(0xC1), crypto::Bytes{});
  EXPECT_EQ(ctx_for(0x77), (crypto::Bytes{1, 2, 3}));
  // With a pairing first: its key is salted, a key of no lane is not.
  lanes->pairing = PairingLaneKeys{key_of(0xA1), pub_of(0xA2)};
  // The same session key 0x77 that was salted beside a link is unsalted once a pairing exists.
  // Salting thus depends on the peer's first lane as well as on the key.
  EXPECT_EQ(ctx_for(0xA1), (crypto::Bytes{1, 2, 3}));
  EXPECT_EQ(ctx_for(0x77), crypto::Bytes{});
}

// Two devices that paired each other exchange adverts and talk sealed.
TEST(ControlServicePair, AdvertsGiveBothEndsTheSameKey) {
  auto clock = std::make_shared<ManualClock>();
  auto lanes_a = std::make_shared<FakeLanes>(), lanes_b = std::make_shared<FakeLanes>();
  const auto pairing_key = key_of(0x99);
  const auto pub_a = pub_of(0x0A), pub_b = pub_of(0x0B);
  // Each side stores the shared pairing key with the other side's ordering value, and its own
  // value separately. Swapping them would make the two ends disagree on direction and on whose
  // advert they verify.
  lanes_a->pairing = PairingLaneKeys{pairing_key, pub_b};
  lanes_a->own = pub_a;
  lanes_b->pairing = PairingLaneKeys{pairing_key, pub_a};
  lanes_b->own = pub_b;
  ControlService a(clock, salt_of(0x31), lanes_a), b(clock, salt_of(0x13), lanes_b);

  const auto now = static_cast<std::uint64_t>(clock->unix_now_ms());
  const auto adv_a = control_seal::make_salt_advert(a.boot_salt(), pub_a, pairing_key, now);
  const auto adv_b = control_seal::make_salt_advert(b.boot_salt(), pub_b, pairing_key, now);
  ASSERT_TRUE(a.accept_salt_advert("b", adv_b));
  ASSERT_TRUE(b.accept_salt_advert("a", adv_a));
  const auto salt = a.salts_snapshot().at("b");
  // Two 16-byte halves make 32 bytes. Both ends must join them in the same order whichever half is
  // their own: here b's 0x13 half comes first on a's side too.
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt, b.salts_snapshot().at("a"));
  const auto expected = crypto::concat(crypto::Bytes(16, 0x13), crypto::Bytes(16, 0x31));
  EXPECT_EQ(salt, expected);

  auto rt = *SafeRuntime::build();
  auto [wire_a, wire_b] = test::make_control_pipe(rt->executor());
  // The fallback keys differ on purpose, 0x01 here and 0x03 on the other end. The exchange can
  // only work if both transports prefer the pairing lane over these defaults.
  auto ta = a.sealed_transport_for_peer("b", wire_a, key_of(0x01), pub_of(0x02), pub_a);
  auto tb = b.sealed_transport_for_peer("a", wire_b, key_of(0x03), pub_of(0x04), pub_b);
  const ControlMessage pause(control::Pause{kControlServiceSid});
  ASSERT_TRUE(rt->block_on(ta->send(pause)));
  ASSERT_TRUE(rt->block_on(tb->send(pause)));
  auto got_b = rt->block_on(tb->recv());
  ASSERT_TRUE(got_b) << got_b.error().display();
  EXPECT_EQ(*got_b, pause);
  auto got_a = rt->block_on(ta->recv());
  ASSERT_TRUE(got_a) << got_a.error().display();

  // A frame from b opens in a's trial under the pairing lane; a's own frame does not.
  auto state_b = std::dynamic_pointer_cast<control_seal::SealedControlTransport>(tb)->seal();
  const auto frame_b = control_seal::seal_frame(*state_b, {});
  auto lane = a.lane_opening_frame("b", frame_b);
  ASSERT_TRUE(lane);
  EXPECT_EQ(lane->kind, SealLane::Kind::Pairing);
  auto state_a = std::dynamic_pointer_cast<control_seal::SealedControlTransport>(ta)->seal();
  // Both ends share one key, so the direction tells their frames apart: a has the smaller ordering
  // value and seals with 0, b with 1. Without that, a frame sent back to its sender would open as
  // if it came from the peer.
  EXPECT_FALSE(a.lane_opening_frame("b", control_seal::seal_frame(*state_a, {})));
  lanes_a->own.reset();
  EXPECT_FALSE(a.lane_opening_frame("b", frame_b));  // no identity, no trial
}

struct Adverts : Service {
  const crypto::PublicKey32 peer_pub = pub_of(0xA2);
  const crypto::SecretKey32 pairing_key = key_of(0xA1);

  // Pairing is a separate step so that the same adverts can also be offered for a peer that has no
  // pairing record.
  void pair() { lanes->pairing = PairingLaneKeys{pairing_key, peer_pub}; }
  // Builds an advert with a valid MAC under the pairing key. Tests for bad adverts start from this
  // one and spoil a single field, so a refusal points to that field.
  control::SealSaltAdv advert(std::uint8_t salt_fill, std::int64_t fresh_ms) {
    return control_seal::make_salt_advert(crypto::Bytes(16, salt_fill), peer_pub, pairing_key,
                                          static_cast<std::uint64_t>(fresh_ms));
  }
  // at() throws if the peer has no salt, so an advert must have been accepted before this is
  // called.
  crypto::Bytes salt() { return service.salts_snapshot().at(std::string(kControlServicePeer)); }
  // The counters are read through a global registry, so tests compare differences from an earlier
  // reading instead of absolute values.
  std::uint64_t mac_rejected() { return obs::metrics::value(metric::kControlSealAdvertMacRejected); }
  std::uint64_t unauthenticated() { return obs::metrics::value(metric::kControlSealUnauthenticatedSaltRefused); }
};

TEST_F(Adverts, MacAndFreshnessOfAPairedPeer) {
  pair();
  const auto now = clock->unix_now_ms();
  // A first advert with a wrong MAC still sets the salt, recording no freshness.
  auto first = advert(0x01, now);
  first.mac = std::string(64, '0');
  ASSERT_TRUE(service.accept_salt_advert(kControlServicePeer, first));
  const auto salt1 = salt();
  // Taken after the first advert, so whatever that one added to the counter stays out of the sums
  // below.
  const auto before = mac_rejected();

  struct Case {
    const char* name;
    control::SealSaltAdv adv;
    bool accepted;
  };
  auto no_mac = advert(0x02, now);
  no_mac.mac.reset();
  auto bad_mac = advert(0x02, now);
  bad_mac.mac = std::string(64, 'f');
  auto no_fresh = advert(0x02, now);
  no_fresh.fresh.reset();
  // The order matters, since each case meets the salt and freshness left by those before it.
  // Accepting "23 hours ahead" records that time, so the same value and the older one are refused
  // next, while 24 hours is newer and still within the allowed lead; 25 hours is not.
  const std::vector<Case> cases{
      {"25 hours ahead", advert(0x02, now + 25 * 3'600'000), false},
      {"fresh 0", advert(0x02, 0), false},
      {"no fresh", no_fresh, false},
      {"no MAC", no_mac, false},
      {"wrong MAC", bad_mac, false},
      {"valid, 23 hours ahead", advert(0x02, now + 23 * 3'600'000), true},
      {"same fresh again, new salt", advert(0x03, now + 23 * 3'600'000), false},
      {"older fresh", advert(0x03, now), false},
      {"newer fresh", advert(0x03, now + 24 * 3'600'000), true},
  };
  std::uint64_t refused = 0;
  for (const auto& c : cases) {
    const auto salt_before = salt();
    // A refused advert still returns success; only a malformed one is an error. The refusal shows
    // in the unchanged salt and the metric, which reaches 7 over these nine cases.
    ASSERT_TRUE(service.accept_salt_advert(kControlServicePeer, c.adv)) << c.name;
    EXPECT_EQ(salt() != salt_before, c.accepted) << c.name;
    if (!c.accepted) ++refused;
    EXPECT_EQ(mac_rejected() - before, refused) << c.name;
  }
  EXPECT_NE(salt(), salt1);
  // The advertised half unchanged: nothing to do, nothing counted.
  ASSERT_TRUE(service.accept_salt_advert(kControlServicePeer, advert(0x03, now)));
  EXPECT_EQ(mac_rejected() - before, refused);
}

TEST_F(Adverts, MalformedAdvertsChangeNothing) {
  control::SealSaltAdv a{"00", std::nullopt, std::nullopt};
  EXPECT_EQ(service.accept_salt_advert(kControlServicePeer, a).error().message(), "seal-salt advert: salt must be 32 lowercase-hex chars");
  a.salt = std::string(32, 'A');
  EXPECT_FALSE(service.accept_salt_advert(kControlServicePeer, a));
  a.salt = std::string(32, 'a');
  // The salt is well formed by now, so the error has to come from the MAC's length. The empty
  // snapshot below shows that the valid salt was not stored on the way.
  a.mac = "abcd";
  EXPECT_EQ(service.accept_salt_advert(kControlServicePeer, a).error().message(), "seal-salt advert: mac must be 64 lowercase-hex chars");
  EXPECT_TRUE(service.salts_snapshot().empty());
}

// Without a pairing record nobody can authenticate an advert: such a change
// may not re-key a context that is armed and carrying a live connection.
TEST_F(Adverts, UnauthenticatedChangeRefusedWhileAnArmedConnectionUsesTheContext) {
  test::LogCapture logs;
  auto rt = *SafeRuntime::build();
  ASSERT_TRUE(service.accept_salt_advert(kControlServicePeer, advert(0x01, clock->unix_now_ms())));
  const auto salt1 = salt();

  auto [wire, far] = test::make_control_pipe(rt->executor());
  ControlTransportHandle transport = service.sealed_transport_for_peer(kControlServicePeer, wire, key_of(0x44), pub_of(0xFF), pub_of(0x01));
  (void)far;
  // Not armed yet: the change is taken (a first contact must be able to key).
  ASSERT_TRUE(service.accept_salt_advert(kControlServicePeer, advert(0x02, clock->unix_now_ms())));
  EXPECT_NE(salt(), salt1);
  const auto salt2 = salt();

  // Arm the current context with a frame from the peer.
  auto state = service.seal_context(kControlServicePeer, key_of(0x44), pub_of(0x01), pub_of(0xFF));
  transport = std::make_shared<control_seal::SealedControlTransport>("peer", wire, state);
  // A frame as the peer would seal it: direction 1, the opposite of this end's, with counter 5.
  // Receiving it is what arms the state.
  wire->inject_line(*ControlMessage(control::SealedEnvelope{encoding::base64url_encode(control_seal::seal_frame_with(
                         state->key(), 1, 5, crypto::as_bytes(*ControlMessage(control::Pause{kControlServiceSid}).to_json())))})
                         .to_json());
  ASSERT_TRUE(rt->block_on(transport->recv()));
  ASSERT_TRUE(state->armed());

  const auto before = unauthenticated();
  ASSERT_TRUE(service.accept_salt_advert(kControlServicePeer, advert(0x03, clock->unix_now_ms())));
  EXPECT_EQ(salt(), salt2);
  EXPECT_EQ(unauthenticated() - before, 1u);
  EXPECT_EQ(logs.with_message("refused an unauthenticated seal-salt change for a peer whose sealed connection is armed "
                              "and in use")
                .size(),
            1u);

  // The connection ends (the peer restarted): its new salt is taken.
  transport.reset();
  ASSERT_TRUE(service.accept_salt_advert(kControlServicePeer, advert(0x03, clock->unix_now_ms())));
  EXPECT_NE(salt(), salt2);
  EXPECT_EQ(unauthenticated() - before, 1u);
}

TEST_F(Adverts, AuthenticatedChangeReKeysEvenInUse) {
  pair();
  auto rt = *SafeRuntime::build();
  ASSERT_TRUE(service.accept_salt_advert(kControlServicePeer, advert(0x01, clock->unix_now_ms())));
  auto state = service.seal_context(kControlServicePeer, pairing_key, pub_of(0x01), peer_pub);
  auto [wire, far] = test::make_control_pipe(rt->executor());
  auto transport = std::make_shared<control_seal::SealedControlTransport>("peer", wire, state);
  (void)far;
  wire->inject_line(*ControlMessage(control::SealedEnvelope{encoding::base64url_encode(control_seal::seal_frame_with(
                         state->key(), 1, 0, crypto::as_bytes(*ControlMessage(control::Pause{kControlServiceSid}).to_json())))})
                         .to_json());
  ASSERT_TRUE(rt->block_on(transport->recv()));
  const auto before = salt();
  // One millisecond later than the first advert, because an equal fresh value would be refused for
  // a paired peer.
  ASSERT_TRUE(service.accept_salt_advert(kControlServicePeer, advert(0x02, clock->unix_now_ms() + 1)));
  EXPECT_NE(salt(), before);
  // The old transport is still alive and armed at this point. A valid MAC is enough to replace its
  // context anyway.
  EXPECT_NE(service.seal_context(kControlServicePeer, pairing_key, pub_of(0x01), peer_pub), state);
}

TEST(SaltAdvertMac, LabelOrderingFreshAndSalt) {
  const auto key = key_of(3);
  const auto ordering = pub_of(4);
  const crypto::Bytes salt(16, 5);
  // Eight distinct bytes expose the byte order: the message must contain 1 to 8 with the most
  // significant byte first, between the ordering value and the salt.
  const std::uint64_t fresh = 0x0102030405060708;
  const auto msg = crypto::concat(control::kSaltAdvertLabel, ordering, crypto::Bytes{1, 2, 3, 4, 5, 6, 7, 8}, salt);
  const auto mac = crypto::hmac_sha256(key, msg);
  const auto adv = control_seal::make_salt_advert(salt, ordering, key, fresh);
  EXPECT_EQ(adv.salt, encoding::to_hex(salt));
  EXPECT_EQ(adv.mac, encoding::to_hex(mac));
  EXPECT_EQ(adv.fresh, fresh);
  EXPECT_TRUE(control_seal::verify_salt_advert_mac(key, ordering, salt, fresh, mac));
  EXPECT_FALSE(control_seal::verify_salt_advert_mac(key, ordering, salt, fresh + 1, mac));
  // A correct but shortened MAC must fail, so the check cannot compare just the bytes it was
  // given.
  EXPECT_FALSE(control_seal::verify_salt_advert_mac(key, ordering, salt, fresh, crypto::ByteView(mac).first(31)));
}

}  // namespace
}  // namespace pn
