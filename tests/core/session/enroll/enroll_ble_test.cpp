// Enrollment over a BLE link through a real session on a manual clock: the
// lines a served link answers, the BLE offer's approval, the joins waiting
// for their link, the joiner's bootstrap wait and the invited side's wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/enroll/enroll_service.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/enroll/errors.hpp"
#include "services/enroll/wire.hpp"
#include "support/ble_fakes.hpp"
#include "support/due_sleepers.hpp"
#include "support/session_fixture.hpp"
#include "wires/ble/frame.hpp"
#include "wires/ble/router.hpp"
#include "wires/ble/service.hpp"

namespace pn {
namespace {

using namespace std::chrono_literals;

// Turns each callback into one line of text, in order of arrival, so a test can compare an outcome
// whole. The lock is there because callbacks arrive from the session's threads while the test
// waits. An empty id shows as two spaces in a row.
class Events final : public EnrollmentListener {
 public:
  void on_sas_ready(std::string id, std::vector<std::string>) override { add("sas " + id); }
  void on_enrollment_completed(std::string id, std::vector<std::uint8_t>) override { add("completed " + id); }
  void on_enrollment_failed(std::string id, PnError e) override { add("failed " + id + " " + e.display()); }
  void on_enrollment_aborted(std::string id, std::string reason) override { add("aborted " + id + " " + reason); }
  void on_enrollment_invite(std::string id, std::string name, std::string, std::string) override {
    add("invite " + id + " " + name);
  }
  // Waits (real time, bounded) for the nth event.
  std::optional<std::string> at(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(m_);
    // n counts from 0, so at(0) waits until the log holds one event, and an event already logged
    // returns at once. An empty result means that the limit passed, which tests also use to show
    // that nothing came.
    if (!cv_.wait_for(l, limit, [&] { return log_.size() > n; })) return std::nullopt;
    return log_[n];
  }
  std::size_t count() {
    std::lock_guard l(m_);
    return log_.size();
  }

 private:
  void add(std::string e) {
    {
      std::lock_guard l(m_);
      log_.push_back(std::move(e));
    }
    // Called after the inner scope has released the mutex, so a woken waiter does not run straight
    // into a lock still held here.
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
};

// The enrollment lines the radio was handed, reassembled.
std::vector<std::string> enroll_lines(test::RecordingBleRadio& radio) {
  // A feed may fail, or succeed with no finished line yet; both are passed over, as are lines
  // without an enroll- type. The count covers the radio's whole life, so lines from an earlier
  // link are still in it.
  wires::ble::Reassembly r;
  std::vector<std::string> out;
  for (const auto& f : radio.frames())
    if (auto fed = r.feed(f); fed && *fed && (*fed)->find("\"enroll-") != std::string::npos) out.push_back(**fed);
  return out;
}

// Each link has a radio and router of its own. Lines read back from the radio therefore belong to
// this link, and several links can use the name conn-1 at once. The router is built from the
// radio, so their order matters.
struct Link {
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  std::shared_ptr<wires::ble::BleRouter> router = std::make_shared<wires::ble::BleRouter>(radio);
  std::shared_ptr<wires::ble::BleRawConn> raw = *router->register_conn("conn-1", 185);
};

// Blocks the test's thread until the line has been dealt with, which suits lines that end at once.
// A hello that takes the offer, or an invite that waits for the user, has to be spawned instead:
// the test would otherwise hang here, unable to stop the offer or move the clock.
Status serve(CoreSession& s, Link& link, std::string line) {
  return s.runtime().block_on(s.enroll().serve_ble_line(link.raw, std::move(line)));
}

// The same 64 characters fill all the long fields; that is well formed enough to bring the
// enrollment as far as the words.
std::string hello_for(const std::string& enroll_id) {
  const std::string k(64, 'a');
  return enroll::encode_message(enroll::Hello{enroll_id, k, k, k, "desk", "desktop", k});
}

TEST(EnrollOverBle, AServedLinksEnrollmentLinesAnswerWithoutGivingTheOfferAway) {
  test::SessionFixture f;
  f.make_account();
  auto s = f.open();
  auto events = std::make_shared<Events>();
  auto qr = s->enroll().start_ble_offer(events);
  ASSERT_TRUE(qr) << qr.error().display();
  // The payload carries the null address and port, as there is no network address to dial for an
  // offer made over BLE.
  EXPECT_NE(qr->find("/0.0.0.0:0/"), std::string::npos) << *qr;
  auto own = enroll::EnrollQrPayload::parse(*qr);
  ASSERT_TRUE(own);
  const std::string id = encoding::to_hex(own->enroll_id);
  // An abort that cannot speak for an offer carries this id of 32 zeros.
  const std::string zero(32, '0');
  const std::string bootstrap = enroll::encode_message(enroll::Bootstrap{"", "", ""});
  // The answer has the same message type as the question, with the three fields filled in from the
  // offer that the QR shows.
  const std::string reply = enroll::encode_message(
      enroll::Bootstrap{id, encoding::to_hex(own->e_eph_pub), encoding::to_hex(own->e_device_pub)});
  const std::string no_offer = enroll::encode_message(enroll::Abort{zero, "no-offer"});

  struct Case {
    const char* what;
    std::string line;
    std::vector<std::string> written;
  };
  // None of these may take the offer: a bootstrap only asks, and any
  // neighbour can write any line.
  const std::vector<Case> kept{
      {"bootstrap", bootstrap, {reply}},
      {"a second bootstrap", bootstrap, {reply}},
      {"another enroll- type", R"({"type":"enroll-nonsense"})", {}},
      {"a confirm before any hello", enroll::encode_message(enroll::Confirm{id, true, "00"}), {}},
      {"a hello for another offer", hello_for(std::string(32, 'b')), {}},
      {"a hello with the id in another field's size", hello_for(id.substr(2)), {}},
  };
  // Each line gets a fresh link, and the offer is checked after each one. The served status is
  // good even for lines that get no answer. The last hello's id has 30 characters instead of 32.
  for (const auto& c : kept) {
    SCOPED_TRACE(c.what);
    Link link;
    EXPECT_TRUE(serve(*s, link, c.line));
    EXPECT_EQ(enroll_lines(*link.radio), c.written);
    ASSERT_TRUE(s->enroll().ble_offer()->offer->lock()->has_value());
  }

  // A hello for this offer takes it; the bootstrap after it finds none.
  Link taker;
  // Spawned because it goes on until the words are approved or the offer is stopped, and the test
  // still has to do the latter.
  auto served = s->runtime().spawn(s->enroll().serve_ble_line(taker.raw, hello_for(id)));
  ASSERT_TRUE(events->at(0)) << "no words";
  EXPECT_EQ(*events->at(0), "sas " + id);
  // Checked after the words have arrived, since the hello is handled on another thread and the
  // offer may still be there before that.
  EXPECT_FALSE(s->enroll().ble_offer()->offer->lock()->has_value());
  Link late;
  EXPECT_TRUE(serve(*s, late, bootstrap));
  EXPECT_EQ(enroll_lines(*late.radio), std::vector<std::string>{no_offer});
  Link late_hello;
  EXPECT_TRUE(serve(*s, late_hello, hello_for(id)));
  EXPECT_EQ(enroll_lines(*late_hello.radio), std::vector<std::string>{no_offer});

  // Approval is refused for another id, the same id in upper case, or other than six words.
  std::string upper = id;
  // The cast keeps the argument in the range that toupper accepts, as a plain char may be
  // negative.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<std::string> six(6, "w");
  // Each case breaks one rule alone: six words with a wrong id twice, then the right id with five
  // words.
  for (const auto& [given, words, text] : std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
           {upper, six, "enroll_id does not match BLE offer"},
           {zero, six, "enroll_id does not match BLE offer"},
           {id, std::vector<std::string>(5, "w"), "SAS must be 6 words"}}) {
    auto approved = s->enroll().approve_ble_joiner(given, words);
    ASSERT_FALSE(approved);
    EXPECT_EQ(approved.error().display(), "invalid argument: " + text);
  }

  // Stopping while the words wait: the joiner hears an abort at once and the offer is gone.
  s->enroll().stop_ble_offer();
  // This is the event right after the words, so the refused approvals logged nothing, and they did
  // not use up the waiting enrollment either.
  ASSERT_TRUE(events->at(1));
  EXPECT_EQ(*events->at(1), "aborted " + id + " cancelled");
  // The task has to end before the radio is read, so that its last line is sure to be among the
  // frames.
  auto ran = served.wait();
  ASSERT_TRUE(ran);
  const auto written = enroll_lines(*taker.radio);
  // One line answered the hello and the second is the abort. It carries the enrollment's own id,
  // where a link without an offer gets the zero id.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], enroll::encode_message(enroll::Abort{id, "cancelled"}));
  auto approve = s->enroll().approve_ble_joiner(id, six);
  auto shown = s->enroll().ble_offer_qr();
  ASSERT_FALSE(approve);
  ASSERT_FALSE(shown);
  EXPECT_EQ(approve.error().display(), "invalid argument: no active BLE enrollment offer");
  EXPECT_EQ(shown.error().display(), "invalid argument: no active BLE enrollment offer");
  Link after;
  EXPECT_TRUE(serve(*s, after, bootstrap));
  EXPECT_EQ(enroll_lines(*after.radio), std::vector<std::string>{no_offer});
}

TEST(EnrollOverBle, PendingTablesHoldEightHandlesAndReplaceAKnownOne) {
  enroll::PendingTable<int> table("test lock");
  const PnError full = PnError::transport("full");
  // Fills the table with h0 to h7. The error for a full table is the caller's, which lets joins
  // and invites each word their own.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(table.insert("h" + std::to_string(i), i, full));
  auto ninth = table.insert("h8", 8, full);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().display(), "transport error: full");
  // h3 is already in the table, so it is taken even when the table is full: its value becomes 33
  // and the size stays at 8.
  EXPECT_TRUE(table.insert("h3", 33, full));
  EXPECT_EQ(table.size(), 8u);
  EXPECT_EQ(table.take("h3"), 33);
  // Taking removes the entry, so a second take finds nothing and the freed place lets h8 in.
  EXPECT_FALSE(table.take("h3"));
  EXPECT_TRUE(table.insert("h8", 8, full));
  EXPECT_EQ(table.take_if([](int v) { return v == 8; }), 8);
  // Eight, less h3, plus h8, less h8 again makes seven.
  EXPECT_EQ(table.size(), 7u);
}

// Puts a recording radio on the session and starts its BLE plane, in that order, as a start needs
// a radio. A gtest ASSERT cannot be used in a constructor, so the result is kept in `started` for
// the test to check. The radio pointer is set before the constructor's body runs, although it is
// declared below.
struct Radio {
  explicit Radio(CoreSession& s) {
    radio->caps = BleRadioCapsReport{1, 1, 1, 1};
    s.ble_control->set_radio(radio);
    started = static_cast<bool>(s.ble_control->start_plane("everyone"));
  }
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  bool started = false;
};

TEST(EnrollOverBle, AJoinWaitingForItsLinkEndsOnCancelOrWithNoBootstrapReply) {
  test::SessionFixture f;
  auto s = f.open();
  auto refused = s->enroll().begin_ble_join("AA:AA", std::nullopt, std::make_shared<Events>());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "transport error: ble not started (no radio); set_ble_radio + start first");
  // A refused join must leave no entry behind, or it would hold one of the table's eight places.
  EXPECT_EQ(s->enroll().pending_ble_joins(), 0u);

  Radio r(*s);
  ASSERT_TRUE(r.started);
  // A cancel while the radio still dials ends that join, not an older one.
  auto cancelled = std::make_shared<Events>();
  ASSERT_TRUE(s->enroll().begin_ble_join("AA:AA", std::nullopt, cancelled));
  EXPECT_EQ(s->enroll().pending_ble_joins(), 1u);
  s->enroll().cancel_join();
  ASSERT_TRUE(cancelled->at(0));
  // No enroll id is known before the link is up, hence the two spaces.
  EXPECT_EQ(*cancelled->at(0), "aborted  cancelled");
  EXPECT_EQ(s->enroll().pending_ble_joins(), 0u);
  // Ends the dial still open for the cancelled join; the next join's dial is expected at once.
  s->ble_control->on_dial_failed("AA:AA");

  // No reply to the bootstrap within 15 s of the session's clock: the link
  // is let go and the device dialled once more; a second silent link ends
  // the join, with no enroll id.
  auto silent = std::make_shared<Events>();
  ASSERT_TRUE(s->enroll().begin_ble_join("BB:BB", std::nullopt, silent));
  const std::string bootstrap = enroll::encode_message(enroll::Bootstrap{"", "", ""});
  auto calls = [&](const std::string& call) {
    const auto all = r.radio->calls();
    return std::count(all.begin(), all.end(), call);
  };
  // Polls up to 500 times with 10 ms between, about 5 s of real time, while the session's threads
  // work and the manual clock stands still. The final call decides, so success on the last pause
  // still counts.
  auto wait_for = [&](auto done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  // The reply's 15 s count from the bootstrap's send: time moves once that
  // wait is armed, told from the session's other sleepers by its deadline
  // (`others` were due at that instant already).
  auto reply_waits = [&](std::size_t others) {
    return wait_for([&] { return test::sleepers_due_at(*f.clock, 15s) > others; });
  };
  ASSERT_EQ(calls("connect BB:BB"), 1);
  std::size_t others = test::sleepers_due_at(*f.clock, 15s);
  s->ble_control->handle_link_event("conn-b", "BB:BB", true, 185);
  // The link's arrival takes the join out of the table straight away, before its bootstrap is
  // sent.
  EXPECT_EQ(s->enroll().pending_ble_joins(), 0u);
  ASSERT_TRUE(wait_for([&] { return enroll_lines(*r.radio).size() == 1; }));
  EXPECT_EQ(enroll_lines(*r.radio), std::vector<std::string>{bootstrap});
  ASSERT_TRUE(reply_waits(others));
  // One second short of the limit. The 200 ms of real time give an early end the chance to show
  // itself before the test concludes that there was none.
  f.advance(14s);
  EXPECT_FALSE(silent->at(0, 200ms));
  EXPECT_EQ(calls("disconnect conn-b"), 0);
  f.advance(1s);
  ASSERT_TRUE(wait_for([&] { return calls("connect BB:BB") == 2; }));
  EXPECT_EQ(calls("disconnect conn-b"), 1);
  // The join is back in the table, waiting for its second link, and its listener has heard nothing
  // of the retry.
  EXPECT_EQ(s->enroll().pending_ble_joins(), 1u);
  EXPECT_EQ(silent->count(), 0u);
  others = test::sleepers_due_at(*f.clock, 15s);
  s->ble_control->handle_link_event("conn-b2", "BB:BB", true, 185);
  // Two, because the first link's bootstrap is still among the radio's frames.
  ASSERT_TRUE(wait_for([&] { return enroll_lines(*r.radio).size() == 2; }));
  ASSERT_TRUE(reply_waits(others));
  f.advance(15s);
  ASSERT_TRUE(silent->at(0));
  EXPECT_EQ(*silent->at(0), "failed  transport error: peer has no open enrollment offer (bootstrap reply timed out)");
  // Still two dials: the second silence ends the join and does not start a third attempt.
  EXPECT_EQ(calls("connect BB:BB"), 2);
  s->ble_control->async_stop();
}

// The offer's identifiers answered on a link make it the enrollment's until
// the hello is due, so a newcomer's link does not take its slot meanwhile;
// the hello that takes the offer closes it to newcomers.
TEST(EnrollOverBle, ALinkThatAskedForTheOfferIsTheEnrollmentsUntilItsHelloIsDue) {
  test::SessionFixture f;
  f.make_account();
  auto s = f.open();
  auto events = std::make_shared<Events>();
  auto qr = s->enroll().start_ble_offer(events);
  ASSERT_TRUE(qr);
  const std::string id = encoding::to_hex(enroll::EnrollQrPayload::parse(*qr)->enroll_id);
  const std::string bootstrap = enroll::encode_message(enroll::Bootstrap{"", "", ""});
  Link link;
  // An open offer alone gives a link no claim; the link has to ask for it first.
  EXPECT_FALSE(s->enroll().enrollment_on_conn("conn-1"));
  EXPECT_TRUE(s->enroll().ble_offer_open());
  ASSERT_TRUE(serve(*s, link, bootstrap));
  EXPECT_TRUE(s->enroll().enrollment_on_conn("conn-1"));
  // The claim holds at 14 s and has lapsed at 15 s exactly, so the limit itself is already too
  // late.
  f.advance(14s);
  EXPECT_TRUE(s->enroll().enrollment_on_conn("conn-1"));
  f.advance(1s);
  EXPECT_FALSE(s->enroll().enrollment_on_conn("conn-1"));

  // Asking again is allowed after the claim has lapsed, and the offer is still there for the hello
  // that follows.
  ASSERT_TRUE(serve(*s, link, bootstrap));
  auto served = s->runtime().spawn(s->enroll().serve_ble_line(link.raw, hello_for(id)));
  ASSERT_TRUE(events->at(0));
  EXPECT_FALSE(s->enroll().ble_offer_open());
  // Twice the time that ended the first claim. After the hello the link belongs to the running
  // enrollment, and the hello's deadline no longer matters.
  f.advance(30s);
  EXPECT_TRUE(s->enroll().enrollment_on_conn("conn-1"));
  s->enroll().stop_ble_offer();
  // The link is let go when the serving task ends, so the task is waited for before the check.
  ASSERT_TRUE(served.wait());
  EXPECT_FALSE(s->enroll().enrollment_on_conn("conn-1"));
}

TEST(EnrollOverBle, AnUndecidedInviteEndsWithTheInvitersWaitAndIsThenUnknown) {
  test::SessionFixture f;
  auto s = f.open();
  auto events = std::make_shared<Events>();
  s->enroll().set_invite_listener(events);
  const std::string id(32, 'c'), k(64, 'd');
  const std::string invite = enroll::encode_message(enroll::Invite{id, k, k, "Desk", "desktop", "acct"});
  Link link;
  // Spawned because the line is served for as long as the invite is undecided.
  auto served = s->runtime().spawn(s->enroll().serve_ble_line(link.raw, invite));
  ASSERT_TRUE(events->at(0));
  EXPECT_EQ(*events->at(0), "invite " + id + " Desk");

  // A second invite while this one is undecided is declined at once.
  Link second;
  EXPECT_TRUE(serve(*s, second, enroll::encode_message(enroll::Invite{std::string(32, 'e'), k, k, "", "", ""})));
  // The refusal carries the zero id, not the id of the invite that it turns down.
  const std::string declined = enroll::encode_message(enroll::Abort{std::string(32, '0'), "invite-declined"});
  EXPECT_EQ(enroll_lines(*second.radio), std::vector<std::string>{declined});
  // A bad field ends the line unanswered.
  Link bad;
  // The id is one character short, 31 instead of 32. It is dropped without the abort that the
  // well-formed second invite got.
  EXPECT_TRUE(serve(*s, bad, enroll::encode_message(enroll::Invite{id.substr(1), k, k, "", "", ""})));
  EXPECT_TRUE(enroll_lines(*bad.radio).empty());

  std::string upper(32, 'C');
  // Ids are compared exactly, so the pending id in upper case is unknown. The declined second
  // invite was not kept, so its id is unknown too.
  for (auto r : {s->enroll().decline_invite(upper), s->enroll().accept_invite(std::string(32, 'e'))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid argument: no pending invite for enroll_id");
  }
  // Together the two steps make 180 s, the end of the wait. The short pause between them lets the
  // session's threads act on the first step.
  f.advance(179s);
  std::this_thread::sleep_for(50ms);
  f.advance(1s);
  ASSERT_TRUE(served.wait());
  auto late = s->enroll().accept_invite(id);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "invalid argument: no pending invite for enroll_id");
  // Just the first invite was announced: neither the declined one, nor the malformed one, nor the
  // end of the wait reached the listener.
  EXPECT_EQ(events->count(), 1u);
}

TEST(EnrollOverBle, AnInviteNeedsTheOfferAndARowWithABleHandleAndWaitsOutItsLimit) {
  test::SessionFixture f;
  f.make_account();
  auto s = f.open();
  Radio r(*s);
  ASSERT_TRUE(r.started);
  auto refused = [&](const std::string& key) {
    auto invited = s->enroll().invite_device(key);
    return invited ? std::string("ok") : invited.error().display();
  };
  // ble:cc is not in the registry yet, and still the complaint is about the offer, so the offer is
  // checked before the row is looked up.
  EXPECT_EQ(refused("ble:cc"), "invalid argument: no armed enrollment offer; call start_enrollment_offer_ble first");
  auto events = std::make_shared<Events>();
  auto qr = s->enroll().start_ble_offer(events);
  ASSERT_TRUE(qr);
  const std::string id = encoding::to_hex(enroll::EnrollQrPayload::parse(*qr)->enroll_id);
  {
    // Held in a scope of its own, since inviting a device looks up this same registry.
    auto reg = s->unified_hub->registry.lock();
    UnifiedDevice lan, ble;
    lan.key = "lan-only";
    ble.key = "ble:cc";
    ble.ble_addr = "CC:CC";
    reg->rows[lan.key] = lan;
    reg->rows[ble.key] = ble;
  }
  // Keys are matched with their case, so BLE:CC does not find ble:cc.
  EXPECT_EQ(refused("BLE:CC"), "invalid argument: no unified device with key BLE:CC");
  EXPECT_EQ(refused("lan-only"), "invalid argument: target has no BLE handle; LAN-only invite is not yet supported");
  EXPECT_EQ(refused("ble:cc"), "ok");
  EXPECT_EQ(s->enroll().pending_invites(), 1u);

  s->ble_control->handle_link_event("conn-c", "CC:CC", true, 185);
  EXPECT_EQ(s->enroll().pending_invites(), 0u);
  for (int i = 0; i < 200 && enroll_lines(*r.radio).empty(); ++i) std::this_thread::sleep_for(10ms);
  // An extra moment for a second line to turn up, so that the count of one means something.
  std::this_thread::sleep_for(50ms);
  const auto written = enroll_lines(*r.radio);
  ASSERT_EQ(written.size(), 1u);
  auto invite = enroll::decode_message(written[0]);
  // The type is checked before std::get, which would throw on any other message.
  ASSERT_TRUE(invite && std::holds_alternative<enroll::Invite>(*invite)) << written[0];
  EXPECT_EQ(std::get<enroll::Invite>(*invite).enroll_id, id);
  // Nothing is reported after 179 s. The step to 180 s ends the wait with a failure that carries
  // the offer's id.
  f.advance(179s);
  EXPECT_FALSE(events->at(0, 200ms));
  f.advance(1s);
  ASSERT_TRUE(events->at(0));
  EXPECT_EQ(*events->at(0), "failed " + id + " transport error: enrollment invite response timed out");
  s->ble_control->async_stop();
}

TEST(EnrollOverBle, AnInviteOutWhenTheOfferStopsGivesTheAcceptNothing) {
  test::SessionFixture f;
  f.make_account();
  auto s = f.open();
  Radio r(*s);
  ASSERT_TRUE(r.started);
  auto events = std::make_shared<Events>();
  auto qr = s->enroll().start_ble_offer(events);
  ASSERT_TRUE(qr);
  const std::string id = encoding::to_hex(enroll::EnrollQrPayload::parse(*qr)->enroll_id);
  {
    UnifiedDevice ble;
    ble.key = "ble:dd";
    ble.ble_addr = "DD:DD";
    s->unified_hub->registry.lock()->rows[ble.key] = ble;
  }
  ASSERT_TRUE(s->enroll().invite_device("ble:dd"));
  s->ble_control->handle_link_event("conn-d", "DD:DD", true, 185);
  for (int i = 0; i < 200 && enroll_lines(*r.radio).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(enroll_lines(*r.radio).size(), 1u);
  s->enroll().stop_ble_offer();
  // The session registered this link itself when the dial succeeded, so the test has to ask for it
  // by name to speak for the other side.
  auto raw = s->ble_control->raw_conn("conn-d");
  ASSERT_TRUE(raw);
  // Plays the invited device accepting: its hello reaches the link after the offer has been
  // stopped.
  raw->inbound()->push(hello_for(id));
  ASSERT_TRUE(events->at(0));
  EXPECT_EQ(*events->at(0), "aborted " + id + " cancelled");
  const auto written = enroll_lines(*r.radio);
  // The invite, then the abort. Nothing was written in between, so the hello got no enrollment
  // answer.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], enroll::encode_message(enroll::Abort{id, "cancelled"}));
  s->ble_control->async_stop();
}

// A declined invite has let go of its dialled link by the time the user hears
// of it: the radio holds one link, and an invite sent again at once dials.
TEST(EnrollOverBle, ADeclinedInviteFreesItsLinkBeforeTheUserHears) {
  test::SessionFixture f;
  f.make_account();
  auto s = f.open();
  Radio r(*s);
  ASSERT_TRUE(r.started);
  // Looks at the radio's calls from inside the callback, since a check made after the event could
  // not tell which came first. The answer is added to the reason as "freed" or "held". Failures
  // are passed on too, so an unexpected one shows up in the comparison instead of as a timeout.
  struct Watch final : EnrollmentListener {
    std::shared_ptr<test::RecordingBleRadio> radio;
    Events seen;
    void on_sas_ready(std::string, std::vector<std::string>) override {}
    void on_enrollment_completed(std::string, std::vector<std::uint8_t>) override {}
    void on_enrollment_failed(std::string id, PnError e) override { seen.on_enrollment_failed(id, e); }
    void on_enrollment_aborted(std::string id, std::string reason) override {
      const auto calls = radio->calls();
      const bool freed = std::find(calls.begin(), calls.end(), "disconnect conn-e") != calls.end();
      seen.on_enrollment_aborted(id, reason + (freed ? " freed" : " held"));
    }
    void on_enrollment_invite(std::string, std::string, std::string, std::string) override {}
  };
  auto watch = std::make_shared<Watch>();
  // Set before the offer starts, because the callback reads the radio from another thread.
  watch->radio = r.radio;
  auto qr = s->enroll().start_ble_offer(watch);
  ASSERT_TRUE(qr);
  const std::string id = encoding::to_hex(enroll::EnrollQrPayload::parse(*qr)->enroll_id);
  {
    UnifiedDevice ble;
    ble.key = "ble:ee";
    ble.ble_addr = "EE:EE";
    s->unified_hub->registry.lock()->rows[ble.key] = ble;
  }
  ASSERT_TRUE(s->enroll().invite_device("ble:ee"));
  s->ble_control->handle_link_event("conn-e", "EE:EE", true, 185);
  for (int i = 0; i < 500 && enroll_lines(*r.radio).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(enroll_lines(*r.radio).size(), 1u);
  auto raw = s->ble_control->raw_conn("conn-e");
  ASSERT_TRUE(raw);
  // Plays the invited device saying no, with the zero id that a declining session also writes.
  raw->inbound()->push(enroll::encode_message(enroll::Abort{std::string(32, '0'), "invite-declined"}));
  ASSERT_TRUE(watch->seen.at(0, 30s));
  // The listener hears the offer's id and the reason "declined", not the text on the wire; "freed"
  // is the watcher's own addition.
  EXPECT_EQ(*watch->seen.at(0), "aborted " + id + " declined freed");
  // The same device can be invited again straight away.
  EXPECT_TRUE(s->enroll().invite_device("ble:ee"));
  s->ble_control->async_stop();
}

// Dials the radio gave up on leave their entries waiting: eight handles
// fill each table, a ninth is refused, a known one is taken again.
TEST(EnrollOverBle, EightJoinsAndEightInvitesWaitAtOnce) {
  test::SessionFixture f;
  f.make_account();
  auto s = f.open();
  Radio r(*s);
  ASSERT_TRUE(r.started);
  ASSERT_TRUE(s->enroll().start_ble_offer(std::make_shared<Events>()));
  {
    auto reg = s->unified_hub->registry.lock();
    // Nine rows, one more than the table holds, each with its own address so that each counts as a
    // new handle.
    for (int i = 0; i < 9; ++i) {
      UnifiedDevice d;
      d.key = "ble:" + std::to_string(i);
      d.ble_addr = "I" + std::to_string(i);
      reg->rows[d.key] = d;
    }
  }
  auto invite = [&](int i) {
    auto done = s->enroll().invite_device("ble:" + std::to_string(i));
    // Gives up the dial after each invite, so the next one is not kept waiting behind it. The
    // entry stays in the table.
    s->ble_control->abandon_dial("I" + std::to_string(i));
    return done ? std::string("ok") : done.error().display();
  };
  for (int i = 0; i < 8; ++i) ASSERT_EQ(invite(i), "ok") << i;
  // Index 8 is the ninth handle and is refused. Index 3 already has an entry, which is replaced,
  // so the count below is still 8.
  EXPECT_EQ(invite(8), "transport error: too many pending BLE invites (cap 8)");
  EXPECT_EQ(invite(3), "ok");
  EXPECT_EQ(s->enroll().pending_invites(), 8u);

  // The joins get a session and radio of their own, apart from the one whose invite table is
  // already full.
  test::SessionFixture g;
  auto joiner = g.open();
  Radio jr(*joiner);
  ASSERT_TRUE(jr.started);
  auto join = [&](int i) {
    auto done = joiner->enroll().begin_ble_join("J" + std::to_string(i), std::nullopt, std::make_shared<Events>());
    joiner->ble_control->abandon_dial("J" + std::to_string(i));
    return done ? std::string("ok") : done.error().display();
  };
  for (int i = 0; i < 8; ++i) ASSERT_EQ(join(i), "ok") << i;
  EXPECT_EQ(join(8), "transport error: too many pending BLE enrollments (cap 8)");
  // J5 is known, so it gets in where J8 did not, and the size stays at 8.
  EXPECT_EQ(join(5), "ok");
  EXPECT_EQ(joiner->enroll().pending_ble_joins(), 8u);
  s->ble_control->async_stop();
  joiner->ble_control->async_stop();
}

}  // namespace
}  // namespace pn
