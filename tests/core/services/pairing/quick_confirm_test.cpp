/*
 * Runs confirm_quick_share_sas and the quick-share teardown against real pairing engines and a
 * PairingService on a manual clock. A QuickCeremony carries the hello exchange to the point where
 * the receiver shows its words, so a test starts where the user would type them. The tests then
 * confirm with right or wrong words, let the sender confirm first, or cancel, and read the outcome
 * from engine states, recorded claims, stored records and the log. Ceremonies of one rig share its
 * mismatch counter, so wrong words in one count towards the lockout in the next.
 */
#include "services/pairing/live/quick_confirm.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/services/pairing/pairing_fixtures.hpp"
#include "services/pairing/live/confirm_cancel.hpp"
#include "services/pairing/pairing_service.hpp"
#include "support/log_capture.hpp"

namespace pn::pairing {
namespace {

using test::device;

// A quick-send ceremony brought to the words on both engines; the
// receiver's engine is registered with the service, as a shown window's is.
struct QuickCeremony {
  SharedEngine receiver, sender;
  std::vector<std::string> words;
  std::string id;

  // The order matters: the sender is staged with the receiver's key, fingerprint and nonce before
  // its hello is taken, and the receiver's window is armed before it handles that hello.
  // Ceremonies that live side by side in one service use different sender seeds, none of them 2,
  // which is the receiver's.
  QuickCeremony(PairingService& svc, const std::shared_ptr<ManualClock>& clock, SasMismatchCounter& counter,
                std::uint8_t sender_seed) {
    auto r = PairingEngine::receiver(device(2, "shower"), {nullptr, clock, &counter});
    auto s = PairingEngine::sender(PairingMode::QuickSend, device(sender_seed, "typer"), {nullptr, clock, &counter});
    s.stage_expected(device(2).device_pub, device(2).tls_fp, r.nonce());
    r.arm_quick_window(/*words_required=*/true);
    auto ack = r.handle(*s.take_pending_hello());
    EXPECT_TRUE(ack && ack->size() == 1);
    auto eph = s.handle(ack->at(0));
    EXPECT_TRUE(eph && eph->size() == 1);
    EXPECT_TRUE(r.handle(eph->at(0)));
    EXPECT_EQ(r.state(), EngineState::SasShown);
    // Words and id are read before share_engine takes r by move.
    words = r.take_quick_words();
    id = r.pairing_id_text();
    receiver = share_engine(std::move(r));
    sender = share_engine(std::move(s));
    PairingCeremony c;
    // The service and the test hold the same engine, so what a confirm or cancel does to it shows
    // through receiver.
    c.engine = receiver;
    EXPECT_TRUE(svc.register_ceremony(id, std::move(c)));
  }
};

struct QuickConfirmRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<PairingService> svc = std::make_shared<PairingService>(clock, nullptr);
  // Engines are given this counter's address, so a rig is declared before its ceremonies and
  // outlives them.
  SasMismatchCounter counter;
};

// Records which sessions quick share was asked to claim; refuses them all
// when told to.
struct ClaimingHooks : QuickShareHooks {
  std::vector<std::string> claimed;
  bool refuse = false;
  std::optional<std::string> answer_code(std::string_view, std::string_view) override { return std::nullopt; }
  PairingResult<SharedEngine> take_for_hello(const NearbyPairHello&, std::string_view) override {
    return std::unexpected(PairingError::protocol_violation("no window"));
  }
  PairingResult<std::string> claim_session(const std::string& pairing_id,
                                           const std::optional<boost::asio::ip::tcp::endpoint>&,
                                           const PairingRecord&) override {
    // Recorded before the refusal is considered, so claimed lists refused attempts too.
    claimed.push_back(pairing_id);
    if (refuse) return std::unexpected(PairingError::protocol_violation("already claimed"));
    return std::string("peer");
  }
  void sas_ready(const std::string&, std::vector<std::string>) override {}
  void report_outcome(const std::string&, std::optional<PairingAbortReason>, const PumpOutcome&) override {}
  std::optional<PairingRecord> live_record(const std::string&) override { return std::nullopt; }
};

// Turns success into "ok", so one comparison covers both the outcome and the text.
std::string message_of(const Status& s) { return s ? std::string("ok") : s.error().message(); }

TEST(QuickShareConfirm, AnswersTheOneWaitingCeremonyAndNoOther) {
  QuickConfirmRig rig;
  EXPECT_EQ(message_of(confirm_quick_share_sas(*rig.svc, {"a", "b", "c", "d", "e", "f"})),
            "quick-share SAS: no armed window is waiting for a confirm");

  QuickCeremony one(*rig.svc, rig.clock, rig.counter, 1);
  ASSERT_EQ(one.words.size(), 6u);
  {
    // A rig of its own keeps the ceremony registered above the only one waiting in the outer
    // service.
    QuickConfirmRig two_rig;
    QuickCeremony a(*two_rig.svc, two_rig.clock, two_rig.counter, 1);
    QuickCeremony b(*two_rig.svc, two_rig.clock, two_rig.counter, 3);
    // These are the right words for a, yet with two candidates the call refuses instead of looking
    // for the match, and a stays unconfirmed.
    auto both = confirm_quick_share_sas(*two_rig.svc, a.words);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(),
              "quick-share SAS: two windows are waiting for a confirm — cancel and ask for a fresh code");
    EXPECT_FALSE(a.receiver->lock()->locally_confirmed());
  }

  ASSERT_TRUE(confirm_quick_share_sas(*rig.svc, one.words));
  EXPECT_TRUE(one.receiver->lock()->locally_confirmed());
  // Confirmed here: the ceremony no longer waits for this user.
  EXPECT_EQ(message_of(confirm_quick_share_sas(*rig.svc, one.words)),
            "quick-share SAS: no armed window is waiting for a confirm");
}

// The side whose confirmation comes second completes the ceremony at its
// own confirm: it claims the quick-share session and stores no pairing.
TEST(QuickShareConfirm, ConfirmingSecondClaimsTheSessionAndStoresNoPairing) {
  QuickConfirmRig rig;
  auto hooks = std::make_shared<ClaimingHooks>();
  *rig.svc->quick_hooks.lock() = hooks;
  QuickCeremony c(*rig.svc, rig.clock, rig.counter, 1);
  // The outer check says the words were accepted, the inner one that there is a message for the
  // other side; hence the double dereference when the receiver handles it.
  auto peer_confirm = c.sender->lock()->confirm_sas(c.id, c.words);
  ASSERT_TRUE(peer_confirm && *peer_confirm);
  ASSERT_TRUE(c.receiver->lock()->handle(**peer_confirm));

  // The peer's confirmation is already in, so the receiver reaches Verified and the claim is made
  // before this call returns.
  ASSERT_TRUE(confirm_quick_share_sas(*rig.svc, c.words));
  EXPECT_EQ(c.receiver->lock()->state(), EngineState::Verified);
  EXPECT_EQ(hooks->claimed, std::vector<std::string>{c.id});
  EXPECT_TRUE(rig.svc->record_peer_ids().empty());
  EXPECT_TRUE(rig.svc->completed_records().empty());

  // A claim quick share refuses is logged, and still stores nothing.
  hooks->refuse = true;
  ::pn::test::LogCapture logs;
  // The first ceremony is Verified and no longer waits, so this one is again the single candidate
  // in the same service.
  QuickCeremony refused(*rig.svc, rig.clock, rig.counter, 3);
  auto confirm = refused.sender->lock()->confirm_sas(refused.id, refused.words);
  ASSERT_TRUE(confirm && *confirm);
  ASSERT_TRUE(refused.receiver->lock()->handle(**confirm));
  // The confirm itself still succeeds when the claim is refused; the refusal shows in the log
  // line.
  ASSERT_TRUE(confirm_quick_share_sas(*rig.svc, refused.words));
  auto lines = logs.with_message("completion refused: protocol error: already claimed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "pn::svc::quick_share");
  EXPECT_TRUE(rig.svc->record_peer_ids().empty());
}

TEST(QuickShareConfirm, WrongWordsCloseTheWindowAndTheThirdLocksOut) {
  QuickConfirmRig rig;
  // Valid list words, but they match only if all six of a ceremony's indices are 2047, the last in
  // the list.
  const std::vector<std::string> wrong = {"zoo", "zoo", "zoo", "zoo", "zoo", "zoo"};
  const char* expected[] = {"quick-share SAS: those words do not match — the window is closed",
                            "quick-share SAS: those words do not match — the window is closed",
                            "quick-share SAS: too many mismatches — ask for a fresh code"};
  for (const char* text : expected) {
    // Each pass has new engines but the same sender device and counter, so the mismatches add up
    // to 1, 2 and 3, and the third gets the lockout text.
    QuickCeremony c(*rig.svc, rig.clock, rig.counter, 1);
    auto r = confirm_quick_share_sas(*rig.svc, wrong);
    ASSERT_FALSE(r);
    // The kind is the same for a plain mismatch and for the lockout; the message tells them apart.
    EXPECT_EQ(r.error().kind(), ErrorKind::VerificationFailed);
    EXPECT_EQ(r.error().message(), text);
    EXPECT_EQ(c.receiver->lock()->state(), EngineState::Aborted);
    (void)rig.svc->take_ceremony(c.id);
  }
}

// Cancelling a quick share tears down the quick-send ceremonies still going,
// whether they wait on the words or are confirmed here already, and leaves
// a plain "sas" ceremony and an ended one as they were.
TEST(QuickShareConfirm, TearingDownStopsOnlyTheQuickCeremoniesStillGoing) {
  QuickConfirmRig rig;
  QuickCeremony waiting(*rig.svc, rig.clock, rig.counter, 1);
  QuickCeremony confirmed(*rig.svc, rig.clock, rig.counter, 3);
  // Confirmed by id, because confirm_quick_share_sas would refuse while two windows wait.
  ASSERT_TRUE(confirm_pairing(*rig.svc, confirmed.id, confirmed.words));
  QuickCeremony ended(*rig.svc, rig.clock, rig.counter, 4);
  cancel_pairing(*rig.svc, ended.id);
  ASSERT_TRUE(ended.receiver->lock()->terminal());

  auto sas = PairingEngine::sender(PairingMode::Sas, device(5, "picker"), {nullptr, rig.clock, &rig.counter});
  const std::string sas_id = sas.pairing_id_text();
  auto sas_engine = share_engine(std::move(sas));
  PairingCeremony plain;
  plain.engine = sas_engine;
  // Copied before plain is moved into the service, so the test can still read the stop flag
  // afterwards.
  auto plain_stop = plain.stop;
  ASSERT_TRUE(rig.svc->register_ceremony(sas_id, std::move(plain)));

  auto ids = quick_windows_in_compare(*rig.svc);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want = {waiting.id, confirmed.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  cancel_quick_windows_in_compare(*rig.svc);
  for (auto* c : {&waiting, &confirmed}) {
    EXPECT_EQ(c->receiver->lock()->state(), EngineState::Aborted);
    // A cancelled ceremony stays registered: its engine is aborted and its stop flag set, but
    // ceremony_for still finds it.
    EXPECT_TRUE(rig.svc->ceremony_for(c->id)->stop->load());
  }
  EXPECT_FALSE(sas_engine->lock()->terminal());
  EXPECT_FALSE(plain_stop->load());
  EXPECT_TRUE(quick_windows_in_compare(*rig.svc).empty());
  EXPECT_EQ(message_of(confirm_quick_share_sas(*rig.svc, waiting.words)),
            "quick-share SAS: no armed window is waiting for a confirm");
}

}  // namespace
}  // namespace pn::pairing
