// Reconnect authentication over one BLE conn on a recording radio: the
// proofs against values Python's hmac computed over the labels, the
// answerer's replies, the opener's checks of the answer, and the register.
#include "wires/ble/reconnect_auth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "domain/crypto/encoding.hpp"
#include "support/eventually.hpp"
#include "support/ble_fakes.hpp"
#include "wires/ble/frame.hpp"
#include "wires/ble/service.hpp"

namespace pn::wires::ble {
namespace {

using namespace std::chrono_literals;

PairingKey test_key() {
  PairingKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// python3: hmac.new(bytes(range(32)), LABEL + ..., hashlib.sha256).hexdigest()
const std::string kChallengeHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string kOpenerGolden = "74a8285e691a2dfc4e36ce0c5c84302bd04fc816c2a01db75477c99a66e0841a";
const std::string kAnswerGolden = "c0aa62b31cb463cd77e5eac5e2767dfdacc23d42ace3e67721c38869cefa1487";

std::string abab() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}

TEST(ReconnectProofs, MatchPythonsHmacOverTheLabels) {
  const auto challenge = *encoding::from_hex(kChallengeHex);
  EXPECT_EQ(encoding::to_hex(opener_proof(test_key(), abab(), challenge)), kOpenerGolden);
  EXPECT_EQ(encoding::to_hex(answer_proof(test_key(), challenge)), kAnswerGolden);
  const auto expected = answer_proof(test_key(), challenge);
  EXPECT_TRUE(proof_matches(expected, kAnswerGolden));
  EXPECT_TRUE(proof_matches(expected, "C0AA62B31CB463CD77E5EAC5E2767DFDACC23D42ACE3E67721C38869CEFA1487"));
  for (std::string bad : {kAnswerGolden.substr(0, 62), kAnswerGolden + "00", kAnswerGolden.substr(0, 63) + "8",
                          kOpenerGolden, std::string("zz") + kAnswerGolden.substr(2), std::string()})
    EXPECT_FALSE(proof_matches(expected, bad)) << bad;
}

struct OneConn : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> rt = *SafeRuntime::build(RuntimeOptions{.clock = clock});
  std::shared_ptr<test::FakeBleHost> host = std::make_shared<test::FakeBleHost>();
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  std::shared_ptr<BleControlService> ble = test::make_ble(host, rt, clock);
  std::uint16_t next_id = 100;

  void SetUp() override {
    host->key.emplace();
    host->key->fill(7);
    ble->set_radio(radio);
    const std::size_t before = clock->sleepers();
    ASSERT_TRUE(ble->start_plane("everyone"));
    clock->wait_for_sleepers(before + 1);
    radio->clear();
  }
  void TearDown() override { ble->async_stop(); }

  // Every line this device wrote, reassembled from the radio's frames.
  std::vector<std::string> sent_lines() {
    Reassembly r;
    std::vector<std::string> out;
    for (const auto& f : radio->frames())
      if (auto line = r.feed(f); line && *line) out.push_back(**line);
    return out;
  }
  std::vector<std::string> sent_of(std::string_view type) {
    std::vector<std::string> out;
    for (auto& l : sent_lines())
      if (l.find(fmt::format(R"("type":"{}")", type)) != std::string::npos) out.push_back(l);
    return out;
  }
  void receive(const std::string& conn, const std::string& line) {
    for (const auto& f : build_frames(next_id++, line, 20)) ASSERT_TRUE(ble->on_frame(conn, f));
  }
};

std::string challenge_line(const std::string& challenge, const std::string& claimed, const std::string& proof) {
  return fmt::format(R"({{"type":"reconnect-challenge","challenge":"{}","claimedDeviceId":"{}","openerProof":"{}"}})",
                     challenge, claimed, proof);
}

TEST_F(OneConn, TheAnswererProvesTheKeyOnlyToAProvenOpenerAndNeverRegistersTheConn) {
  host->pairing_keys[abab()] = test_key();
  ble->handle_link_event("AA", "AA", false, 185);
  ASSERT_TRUE(pn::test::eventually([&] { return ble->listener_armed("AA"); }));

  // The challenge as Python's hmac built it is answered with Python's proof.
  receive("AA", challenge_line(kChallengeHex, abab(), kOpenerGolden));
  ASSERT_TRUE(pn::test::eventually([&] { return !sent_of("reconnect-proof").empty(); }));
  EXPECT_EQ(sent_of("reconnect-proof"),
            (std::vector<std::string>{R"({"type":"reconnect-proof","proof":")" + kAnswerGolden + R"("})"}));
  EXPECT_TRUE(host->saw("conn peer AA " + abab()));
  EXPECT_TRUE(host->saw("salt " + abab() + " " + kChallengeHex));
  EXPECT_TRUE(host->saw("pair-state " + abab() + " flush"));
  EXPECT_FALSE(ble->is_authenticated("AA"));

  // Undecodable challenges are ignored; an unproven opener gets one NACK each.
  const std::string other(64, 'c');
  for (const auto& [line, nacks] : std::vector<std::pair<std::string, std::size_t>>{
           {challenge_line("", abab(), kOpenerGolden), 0},
           {challenge_line("a0a", abab(), kOpenerGolden), 0},
           {challenge_line(kChallengeHex, other, kOpenerGolden), 1},                    // no record
           {challenge_line(kChallengeHex, abab(), kOpenerGolden.substr(0, 62)), 1},     // 31 bytes
           {challenge_line(kChallengeHex, abab(), kAnswerGolden), 1},                   // the other label
       }) {
    radio->clear();
    receive("AA", line);
    receive("AA", R"({"type":"pause","sessionId":"s"})");  // a marker: the line before it was dispatched
    ASSERT_TRUE(pn::test::eventually([&] { return radio->frames().empty() == (nacks == 0); })) << line;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sent_of("unknown-peer"),
              std::vector<std::string>(nacks, R"({"type":"unknown-peer","sessionId":""})"))
        << line;
    EXPECT_TRUE(sent_of("reconnect-proof").empty()) << line;
  }
  EXPECT_FALSE(ble->is_authenticated("AA"));
}

TEST_F(OneConn, TheOpenerAcceptsOnlyTheExactProofAndKeepsItsChallengeUntilThen) {
  const std::string b_id(64, 'b');
  host->own_id = abab();
  host->pairing_keys[b_id] = test_key();
  ble->remember_dial_address(b_id, "BB");
  ASSERT_TRUE(ble->dial("BB", false));
  ble->handle_link_event("BB", "BB", true, 185);

  auto sent = sent_of("reconnect-challenge");
  ASSERT_EQ(sent.size(), 1U);
  auto msg = ControlMessage::decode_line(sent[0]);
  ASSERT_TRUE(msg);
  const auto& ch = *msg->get_if<control::ReconnectChallenge>();
  EXPECT_EQ(ch.claimed_device_id, abab());
  const auto challenge = *encoding::from_hex(ch.challenge);
  ASSERT_EQ(challenge.size(), 16U);
  EXPECT_EQ(ch.opener_proof, encoding::to_hex(opener_proof(test_key(), abab(), challenge)));
  EXPECT_TRUE(ble->has_pending_challenge("BB"));

  const std::string right = encoding::to_hex(answer_proof(test_key(), challenge));
  std::string flipped = right;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  for (const std::string& bad : {right.substr(0, 62), right + "00", flipped, std::string("xyz"), std::string()}) {
    ble->verify_reconnect_proof("BB", b_id, bad);
    EXPECT_FALSE(ble->is_authenticated("BB")) << bad;
    EXPECT_TRUE(ble->has_pending_challenge("BB")) << bad;
  }
  // A proof read under a peer without a record changes nothing either.
  ble->verify_reconnect_proof("BB", std::string(64, 'e'), right);
  EXPECT_FALSE(ble->is_authenticated("BB"));

  // The right one, through the conn's listener.
  receive("BB", R"({"type":"reconnect-proof","proof":")" + right + R"("})");
  ASSERT_TRUE(pn::test::eventually([&] { return ble->pairing_proven("BB"); }));
  EXPECT_TRUE(pn::test::eventually([&] { return !ble->has_pending_challenge("BB"); }));
  EXPECT_EQ(ble->authenticated_peer("BB"), std::nullopt);
  // The conn-keyed row now stands under the peer's id, proven.
  auto rows = ble->link_rows();
  ASSERT_TRUE(rows.contains(b_id));
  EXPECT_EQ(rows.at(b_id).state, BleLinkState::UpAuth);
  EXPECT_FALSE(rows.contains("BB"));
  EXPECT_TRUE(host->saw("salt " + b_id + " " + ch.challenge));
  EXPECT_TRUE(pn::test::eventually([&] { return host->saw("pair-state " + b_id + " heartbeat"); }));

  // One entry per conn: a friend's exchange after the proof keeps both facts.
  ble->mark_authenticated("BB", "friend-acct", false);
  auto reg = ble->authenticated_conns();
  ASSERT_EQ(reg.size(), 1U);
  EXPECT_TRUE(reg[0].pairing_proven);
  EXPECT_EQ(reg[0].friend_account, "friend-acct");

  // The link ends: the conn is forgotten and a late proof does nothing.
  ble->on_link_lost("BB");
  EXPECT_FALSE(ble->is_authenticated("BB"));
  EXPECT_FALSE(ble->pairing_proven("BB"));
  EXPECT_EQ(ble->authenticated_peer("BB"), std::nullopt);
  ble->verify_reconnect_proof("BB", b_id, right);
  EXPECT_FALSE(ble->is_authenticated("BB"));
}

TEST_F(OneConn, TheRegistersBoundsPruneOnlyConnsThatEnded) {
  // A hundred authenticated conns with no link: the next one prunes them all.
  for (int i = 0; i < 100; ++i) ble->mark_authenticated(fmt::format("gone-{}", i), std::nullopt, false);
  ASSERT_EQ(ble->authenticated_conns().size(), 100U);
  ble->handle_link_event("LIVE", "LIVE", false, 185);
  ble->mark_authenticated("LIVE", std::nullopt, true);
  auto reg = ble->authenticated_conns();
  ASSERT_EQ(reg.size(), 1U);
  EXPECT_EQ(reg[0].conn, "LIVE");
}


// A device advertising a paired peer's public tag is dialled like the peer
// but can never prove the pairing: past the handshake budget its link goes
// and its address is not the peer's for a while.
TEST_F(OneConn, ALinkWhoseProofNeverVerifiesIsClosedAndItsAddressShunned) {
  const std::string b_id(64, 'b');
  host->own_id = abab();
  host->pairing_keys[b_id] = test_key();
  ble->remember_dial_address(b_id, "FF");
  const std::size_t before = clock->sleepers();
  ASSERT_TRUE(ble->dial("FF", false));
  ble->handle_link_event("FF", "FF", true, 185);
  ASSERT_TRUE(ble->has_pending_challenge("FF"));
  receive("FF", R"({"type":"reconnect-proof","proof":")" + std::string(64, '0') + R"("})");
  // The dialled link's watch of its proof sleeps on the clock.
  ASSERT_TRUE(pn::test::eventually([&] { return clock->sleepers() >= before + 1; }));
  clock->advance(24s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ble->has_conn("FF"));
  clock->advance(1s);
  ASSERT_TRUE(pn::test::eventually([&] { return !ble->has_conn("FF"); }));
  EXPECT_FALSE(ble->has_pending_challenge("FF"));
  const auto calls = radio->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "disconnect FF"), calls.end());
  EXPECT_EQ(ble->peer_entry(b_id), std::nullopt);

  // Its sightings are not the peer's address for 60 s; the peer's own are.
  ble->remember_dial_address(b_id, "FF");
  EXPECT_EQ(ble->peer_entry(b_id), std::nullopt);
  ble->remember_dial_address(b_id, "BB");
  EXPECT_EQ(ble->peer_entry(b_id), "BB");
  clock->advance(60s);
  ble->remember_dial_address(b_id, "FF");
  EXPECT_EQ(ble->peer_entry(b_id), "FF");
}

TEST_F(OneConn, AProvenLinkOutlivesTheHandshakeBudget) {
  const std::string b_id(64, 'b');
  host->own_id = abab();
  host->pairing_keys[b_id] = test_key();
  ble->remember_dial_address(b_id, "BB");
  const std::size_t before = clock->sleepers();
  ASSERT_TRUE(ble->dial("BB", false));
  ble->handle_link_event("BB", "BB", true, 185);
  auto msg = ControlMessage::decode_line(sent_of("reconnect-challenge").at(0));
  const auto challenge = *encoding::from_hex(msg->get_if<control::ReconnectChallenge>()->challenge);
  receive("BB", R"({"type":"reconnect-proof","proof":")" + encoding::to_hex(answer_proof(test_key(), challenge)) +
                    R"("})");
  ASSERT_TRUE(pn::test::eventually([&] { return ble->pairing_proven("BB"); }));
  ASSERT_TRUE(pn::test::eventually([&] { return clock->sleepers() >= before + 1; }));
  clock->advance(26s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ble->has_conn("BB"));
  EXPECT_EQ(ble->peer_entry(b_id), "BB");
}

}  // namespace
}  // namespace pn::wires::ble
