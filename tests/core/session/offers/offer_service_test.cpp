/*
 * Runs the offer service of one or two devices against fakes of the server, the local lanes, the
 * page and the sending side, and checks what each of them was asked or told. Two sides are never
 * wired together: a test seals an offer with one side's keys and hands it to the other, either as
 * a listed offer or as a control line. Time is virtual and moves only when a test advances it,
 * while the service's work runs on two worker threads. Tests therefore wait for a timer to be
 * asleep before moving the clock, and wait for a result to appear before checking it.
 */
#include "session/offers/offer_service.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/record/store_file.hpp"
#include "platform/posix/file_storage.hpp"
#include "support/eventually.hpp"
#include "support/fake_peers.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn::offers {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The account id is the hex SHA-256 of the account key, 64 characters. Sides derive it from a real
// key pair, so the id and the key an offer is sealed to belong together.
std::string hex_id(const crypto::PublicKey32& key) { return encoding::to_hex(crypto::sha256(key)); }

// Records what the user would see. Reports come from worker threads as well as from the test's
// own, so each list is written under the lock, and tests read them through copy() while the
// service may still be running.
struct Page final : TransferOfferListener {
  std::mutex m;
  std::vector<std::string> statuses, fallbacks, dismissed;
  std::vector<IncomingOffer> incoming;
  void on_incoming_offer(IncomingOffer o) override {
    std::lock_guard l(m);
    incoming.push_back(std::move(o));
  }
  // What the page does when it hears a status (outside its lock).
  std::function<void(const std::string&, const std::string&)> on_status;
  void on_offer_status(std::string_view id, std::string_view s) override {
    {
      std::lock_guard l(m);
      statuses.push_back(std::string(id) + "=" + std::string(s));
    }
    // Called after the lock is released because the hook may call back into the service, as the
    // retry test does. A further status raised from there would need the same lock, and a
    // std::mutex cannot be taken twice by one thread.
    if (on_status) on_status(std::string(id), std::string(s));
  }
  void on_transfer_fallback_available(std::string_view id, std::string_view, std::string_view) override {
    std::lock_guard l(m);
    fallbacks.emplace_back(id);
  }
  void on_offer_dismissed(std::string_view id, std::string_view reason) override {
    std::lock_guard l(m);
    dismissed.push_back(std::string(id) + "/" + std::string(reason));
  }
  void on_transfer_history_changed() override {}
  void on_settings_changed() override {}
  // Takes the member by reference and copies it only once the lock is held, so a caller compares a
  // fixed snapshot and not a list still being added to.
  template <class T>
  T copy(const T& v) {
    std::lock_guard l(m);
    return v;
  }
};

// A server whose answers are set by the test. Each request is counted or kept, so a test can check
// both what was asked and that nothing was.
struct Server final : OfferServer {
  std::shared_ptr<Clock> clock;
  std::atomic<bool> up{true};  // read by the polls' threads
  std::optional<PnError> create_error;
  std::atomic<int> created{0};
  std::vector<StatusAnswer> script;  // then "pending"
  std::atomic<int> polls{0};
  std::atomic<int> responds{0};
  bool respond_hangs = false;
  Status respond_result;

  bool available() override { return up; }
  asio::awaitable<Result<ServerOffer>> create(std::string, std::vector<std::uint8_t>, std::uint64_t) override {
    if (create_error) co_return fail(*create_error);
    co_return ServerOffer{"srv-" + std::to_string(++created), "pending"};
  }
  // The number of polls so far is also the index into the script: the first poll reads script[0],
  // and polls past the end read "pending". Setting polls back to 0 therefore plays the script from
  // its start, which the restart test relies on.
  asio::awaitable<StatusAnswer> status(std::string) override {
    const int n = polls++;
    if (n < static_cast<int>(script.size())) co_return script[n];
    co_return StatusAnswer{ServerStatus{"pending", std::nullopt}, false};
  }
  bool respond_not_found = false;
  asio::awaitable<RespondAnswer> respond(std::string, bool) override {
    // Counted before the hang, so a test can see that a request has arrived while its answer is
    // still outstanding.
    ++responds;
    // An hour of virtual time outlasts the limits the service puts on an answer, so the caller's
    // own limit is what ends the wait.
    if (respond_hangs) co_await clock->sleep_for(std::chrono::hours(1));
    co_return RespondAnswer{respond_result, respond_not_found};
  }
  // Accepts ids the server never gave out as well, since the service asks for a cancel of those
  // too.
  asio::awaitable<Status> cancel(std::string id) override {
    std::lock_guard l(m);
    cancels.push_back(std::move(id));
    co_return Status{};
  }
  asio::awaitable<void> wait_online() override { co_return; }
  std::vector<std::string> cancelled() {
    std::lock_guard l(m);
    return cancels;
  }
  std::mutex m;
  std::vector<std::string> cancels;
};

// Plays everything around the service: the device's own identity, the friend's devices, the lanes
// and the consent given to a sender. The lists show what the service asked for, and the plain
// members set what it gets back.
struct Context final : OfferContext {
  std::mutex m;
  OwnAccount own;
  bool has_identity = true;
  std::vector<std::string> friend_device_list;
  std::vector<std::pair<std::vector<std::string>, ControlMessage>> lane_pushes;
  std::set<std::string> auto_accept_accounts;
  std::vector<std::string> preauth, withdrawn;
  std::vector<std::pair<std::string, std::uint8_t>> guidance;
  std::vector<std::string> ended;

  Result<OwnAccount> own_account() override {
    if (!has_identity) return fail(PnError::no_account());
    // Each call fills a new OwnAccount and copies the seed's 32 bytes across, so the context keeps
    // its own and can answer again on the next call.
    OwnAccount copy;
    copy.account_id = own.account_id;
    copy.device_id = own.device_id;
    copy.account_pub = own.account_pub;
    std::copy_n(own.account_seed.data(), 32, copy.account_seed.data());
    return copy;
  }
  std::optional<PnError> friend_devices_error;
  Result<std::vector<std::string>> friend_devices(const std::string&) override {
    if (friend_devices_error) return fail(*friend_devices_error);
    return friend_device_list;
  }
  std::function<void()> on_push;  // runs as a line goes out on the lanes
  void push_local_lanes(std::vector<std::string> devices, AccountRelation, ControlMessage line) override {
    // The hook runs before the lock is taken and before the push is recorded, so it sees the state
    // at the moment the line goes out. The answering test uses it to read how often the server had
    // been asked by then.
    if (on_push) on_push();
    std::lock_guard l(m);
    lane_pushes.emplace_back(std::move(devices), std::move(line));
  }
  // What each delivery returns, and the deliveries made.
  Status deliver_result;
  std::function<void()> while_delivering;  // runs on the delivery's thread before it answers
  std::vector<std::pair<std::string, ControlMessage>> delivered;
  Status deliver_to_device(const std::string& device, AccountRelation, ControlMessage line) override {
    // May block for as long as the test wants. It runs outside the lock, so copy_delivered() can
    // still be called while a delivery hangs, and the delivery is recorded only after the hook
    // returns.
    if (while_delivering) while_delivering();
    std::lock_guard l(m);
    delivered.emplace_back(device, std::move(line));
    return deliver_result;
  }
  std::vector<std::pair<std::string, ControlMessage>> copy_delivered() {
    std::lock_guard l(m);
    return delivered;
  }
  // False says that no BLE lane was started, so in these tests an offer travels by the server and
  // by push_local_lanes() only.
  bool push_ble_lane(const std::string&, std::vector<std::string>, ControlMessage) override { return false; }
  bool push_over_ble(const std::string&, ControlMessage) override { return false; }
  Status ensure_signal_client() override { return {}; }
  bool subscribe_recv_device(const std::string&) override { return true; }
  bool auto_accept_allowed(const std::string& a) override { return auto_accept_accounts.contains(a); }
  // Consent for a sender's files is recorded here and its withdrawal below, in separate lists, so
  // a test can tell an accept that was rolled back from one that was never given.
  void offer_accepted(const std::string& a) override {
    std::lock_guard l(m);
    preauth.push_back(a);
  }
  void offer_accept_withdrawn(const std::string& a) override {
    std::lock_guard l(m);
    withdrawn.push_back(a);
  }
  std::string display_name(const std::string&) override { return "Friend"; }
  std::optional<std::string> guidance_lane(const std::string&) override { return std::nullopt; }
  void guidance_peer_answer(const std::string& id, std::uint8_t code) override { guidance.emplace_back(id, code); }
  void guidance_end(const std::string& id, bool) override { ended.push_back(id); }
};

// Takes the place of the real sending after an accept. Each send succeeds at once and is only
// counted, which is how a test sees that an accept led to exactly one send or to none.
struct Sends final : PostAcceptSide {
  std::atomic<int> sends{0};
  Status ensure_signal_client() override { return {}; }
  void recipient_online(const std::string&) override {}
  std::shared_ptr<TransferEventListener> auto_send_listener() override { return nullptr; }
  Status send(const std::string&, const PendingSend&, std::shared_ptr<TransferEventListener>,
              const std::array<std::uint8_t, 16>&) override {
    ++sends;
    return {};
  }
  bool cancel_live_session(const std::string&) override { return false; }
  void record_failed(const std::string&, const PendingSend&, std::int64_t, const PnError&) override {}
};

// One device with its own account, storage, book, runtime and service. The members are built in
// order, each from those above it, and destroyed in reverse, so the service goes before the
// runtime and the clock it works with.
struct Side {
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> runtime = SafeRuntime::build({.worker_threads = 2, .clock = clock}).value();
  std::shared_ptr<OfferListenerSlot> slot = std::make_shared<OfferListenerSlot>("offer listener lock");
  std::shared_ptr<Page> page = std::make_shared<Page>();
  std::shared_ptr<platform::posix::FileStorage> storage = std::make_shared<platform::posix::FileStorage>(dir.path());
  std::shared_ptr<OfferBook> book = std::make_shared<OfferBook>(storage, slot, clock);
  std::shared_ptr<Sends> sends = std::make_shared<Sends>();
  std::shared_ptr<PostAccept> ladder = std::make_shared<PostAccept>(book, sends, runtime, clock);
  std::shared_ptr<Server> server = std::make_shared<Server>();
  std::shared_ptr<Context> context = std::make_shared<Context>();
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  std::shared_ptr<OfferService> service;
  crypto::Ed25519KeyPair account = crypto::generate_ed25519_keypair();
  test::LogCapture logs;

  // The character fills the 64-character device id, so Side('a') has the id "aaa...". Identity,
  // listener slot and the server's clock are all set before the service is built and started,
  // because start() may already make use of them.
  explicit Side(char device) {
    *slot->lock() = page;
    server->clock = clock;
    context->own.account_pub = account.public_key;
    std::copy_n(account.seed.data(), 32, context->own.account_seed.data());
    context->own.account_id = hex_id(account.public_key);
    context->own.device_id = std::string(64, device);
    service = std::make_shared<OfferService>(
        OfferServiceParts{context, server, peers, book, ladder, runtime, clock, storage});
    service->start();
  }
  // Stops the service while all the members it uses still exist; they are destroyed only after
  // this body.
  ~Side() { service->async_stop(); }
  const std::string& account_id() const { return context->own.account_id; }
  const std::string& device_id() const { return context->own.device_id; }
  // `other` as a friend of this side, with its devices.
  void befriend(const Side& other) {
    // Works one way: only this side learns of the other. The sender needs it to find the key to
    // seal to, the receiver to place the offer's account. The second entry, from device to
    // account, is what the checks on a sending or answering device look up.
    ContactRecord c;
    c.account_id = other.account_id();
    c.pubkey = other.account.public_key;
    peers->account_relations[c.account_id] = AccountRelation{AccountRelation::Kind::Contact, c};
    peers->accounts[other.device_id()] = other.account_id();
  }
  std::vector<std::pair<FileMeta, std::string>> files() {
    FileMeta m;
    m.file_name = "a.txt";
    m.size = 7;
    return {{m, "/tmp/a.txt"}};
  }
  void tick() {
    // The poll sleeps on another thread. Moving the clock before it has gone to sleep would start
    // its gap at the later time, and the tick would be lost.
    clock->wait_for_sleepers(1);
    clock->advance(kPollGap);
  }
};

// A sealed offer from `from` to `to`'s account, as the heartbeat lists it.
ReceivedOffer offer_for(const Side& from, const Side& to, std::string id,
                        std::optional<std::string> sender_device = std::nullopt,
                        std::optional<std::string> target = std::nullopt) {
  // The sending device and the target travel inside the sealed part, which is sealed to the
  // receiving account's key, so a receiver learns them only by opening it. Passing another
  // sender_device makes an offer that names a device other than the one that made it.
  offer_seal::OfferPlaintext p;
  p.files = {{"a.txt", 7}};
  p.sender_device_id = sender_device.value_or(from.device_id());
  p.session_hint = std::string(32, '5');
  p.target_device = target;
  auto blob = offer_seal::seal_offer_payload(to.account.public_key, crypto::as_bytes(offer_seal::write_plaintext(p)));
  return ReceivedOffer{std::move(id), from.account_id(), blob.value(), 7};
}

// The same offer as a peer would push it over a lane: same id and same sealed bytes, here in
// base64url. A test can thus bring one offer to a side by both ways.
control::TransferOffer line_of(const ReceivedOffer& o) {
  control::TransferOffer line;
  line.offer_id = o.offer_id;
  line.from_account = o.from_account;
  line.total_size = static_cast<std::uint64_t>(o.total_size);
  line.sealed_payload = encoding::base64url_encode(o.blob);
  return line;
}

// ---- sending ---------------------------------------------------------------------------

TEST(OfferSending, WithoutAServerAnOfferGetsALocalIdPendingAndNoPoll) {
  // With the server down the service makes the id itself, 32 lowercase hex digits, and has nothing
  // to poll. The offer still goes out on the lanes and stays in the book, so an answer line can
  // find it.
  Side a('a'), b('b');
  a.befriend(b);
  a.server->up = false;
  a.context->friend_device_list = {b.device_id()};
  auto id = a.service->create_transfer_offer(b.account_id(), a.files(), std::nullopt, std::nullopt, true);
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.page->copy(a.page->statuses), std::vector<std::string>{*id + "=pending"});
  EXPECT_FALSE(a.service->polling(*id));
  // The line went to the friend's device, naming this account.
  ASSERT_EQ(a.context->lane_pushes.size(), 1u);
  const auto* line = a.context->lane_pushes[0].second.get_if<control::TransferOffer>();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->from_account, a.account_id());
  EXPECT_EQ(a.book->pending(*id)->to_account, b.account_id());
  // A group send may not go on without the server: nothing is kept.
  auto group = a.service->create_transfer_offer(b.account_id(), a.files(), std::nullopt, std::nullopt, false);
  ASSERT_FALSE(group.has_value());
  // The one record is the first offer's; the refused group send added none.
  EXPECT_EQ(a.book->pending_count(), 1u);
}

// The refusals come from different steps. Missing files are noticed before the account is looked
// up, since b is not even a friend here. A blocked contact is refused in the same words as a
// stranger. The keyless contact passes the lookup and fails only when the offer is sealed.
TEST(OfferSending, CreationRefusesWhatItCannotSeal) {
  Side a('a'), b('b');
  ContactRecord keyless;
  keyless.account_id = "keyless";
  a.peers->account_relations["keyless"] = AccountRelation{AccountRelation::Kind::Contact, keyless};
  ContactRecord blocked = keyless;
  blocked.account_id = "blocked";
  blocked.level = ContactLevel::Blocked;
  a.peers->account_relations["blocked"] = AccountRelation{AccountRelation::Kind::Contact, blocked};
  struct Case {
    std::string to;
    bool files;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {b.account_id(), false, ErrorKind::InvalidArgument, "create_transfer_offer: no files"},
      {"stranger", true, ErrorKind::InvalidArgument, "cannot resolve account key for stranger; pin as friend first"},
      {"blocked", true, ErrorKind::InvalidArgument, "cannot resolve account key for blocked; pin as friend first"},
      {"keyless", true, ErrorKind::CertInvalid, "offer crypto: certificate or TLS pin invalid: low-order X25519 point"},
  };
  for (const auto& c : cases) {
    auto r = a.service->create_transfer_offer(c.to, c.files ? a.files() : decltype(a.files()){}, std::nullopt,
                                              std::nullopt, true);
    ASSERT_FALSE(r.has_value()) << c.to;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // None of the four refusals left a record behind, so a later start has nothing of them to poll.
  EXPECT_EQ(a.book->pending_count(), 0u);
  // An offer to this device's own account needs no contact.
  EXPECT_TRUE(a.service->create_transfer_offer(a.account_id(), a.files(), std::nullopt, std::nullopt, true));
}

// The server still holding it open, the offer has not expired: its recipient
// did not answer in time and may yet.
TEST(OfferSending, PendingFifteenTimesReportsPendingOnceThenUnreachableAndOnlyADeviceOfferFallsBack) {
  // Both rounds get "pending" to every poll. The page hears it once, at creation, and then one
  // "receiver_unreachable" after the fifteenth answer. Only the offer aimed at one device also
  // gets a fallback, so the count is 1 with a target and 0 without.
  for (const bool targeted : {false, true}) {
    Side a('a'), b('b');
    a.befriend(b);
    auto target = targeted ? std::optional<std::string>(b.device_id()) : std::nullopt;
    auto id = a.service->create_transfer_offer(b.account_id(), a.files(), target, std::nullopt, true).value();
    EXPECT_TRUE(a.service->polling(id));
    for (int i = 0; i < kPollTicks; ++i) a.tick();
    // The poll ends on a worker thread some time after the last tick, so its end is waited for
    // before the counts are read.
    ASSERT_TRUE(test::eventually([&] { return !a.service->polling(id); }));
    EXPECT_EQ(a.server->polls, 15);
    EXPECT_EQ(a.page->copy(a.page->statuses), (std::vector<std::string>{id + "=pending", id + "=receiver_unreachable"}));
    EXPECT_EQ(a.page->copy(a.page->fallbacks).size(), targeted ? 1u : 0u);
  }
}

// The local part of a cancel is done when the call returns: the poll is off and the record gone.
// The request to the server runs in the background and has to be waited for.
TEST(OfferSending, ACancelEndsTheOfferHereAndDeletesItOnTheServerInTheBackground) {
  Side a('a'), b('b');
  a.befriend(b);
  auto id = a.service->create_transfer_offer(b.account_id(), a.files(), std::nullopt, std::nullopt, true).value();
  ASSERT_TRUE(a.service->polling(id));
  a.service->cancel_offer(id);
  EXPECT_FALSE(a.service->polling(id));
  EXPECT_FALSE(a.book->pending(id).has_value());
  ASSERT_TRUE(test::eventually([&] { return a.server->cancelled() == std::vector<std::string>{id}; }));
  // Twice: two "cancelled" for the page; an id never sent is cancelled all the same.
  a.service->cancel_offer(id);
  a.service->cancel_offer("never-sent");
  EXPECT_EQ(a.page->copy(a.page->statuses), (std::vector<std::string>{id + "=pending", id + "=cancelled",
                                                                      id + "=cancelled", "never-sent=cancelled"}));
  // The requests are for id, id again and "never-sent". All three must have arrived before the
  // server is taken down, or a late one would blur the check that "local" adds none.
  ASSERT_TRUE(test::eventually([&] { return a.server->cancelled().size() == 3u; }));
  // Without a server nothing is asked of it.
  a.server->up = false;
  a.service->cancel_offer("local");
  EXPECT_EQ(a.server->cancelled().size(), 3u);
}

// The true in the scripted answer marks the offer as not found. One such answer is enough: the
// poll stops after a single request, the page reads "expired", and since the offer was aimed at a
// device the fallback is offered as well.
TEST(OfferSending, OfferNotFoundOnTheFirstTickExpiresAtOnce) {
  Side a('a'), b('b');
  a.befriend(b);
  a.server->script = {{fail(PnError::internal("offer not found")), true}};
  auto id = a.service->create_transfer_offer(b.account_id(), a.files(), b.device_id(), std::nullopt, true).value();
  a.tick();
  ASSERT_TRUE(test::eventually([&] { return !a.service->polling(id); }));
  EXPECT_EQ(a.server->polls, 1);
  EXPECT_EQ(a.page->copy(a.page->statuses).back(), id + "=expired");
  EXPECT_EQ(a.page->copy(a.page->fallbacks), std::vector<std::string>{id});
}

// What a polled accept names as responder decides only whether that device is recorded, not
// whether the files are sent. A responder known to be on another account is not recorded, an
// unknown one is, and in all three cases one send follows.
TEST(OfferSending, APolledAcceptRecordsAnyResponderButOneOfAnotherAccount) {
  struct Case {
    std::string responder_account;  // empty: not known here (a friend sharing no device)
    bool recorded;
  };
  for (const auto& c : std::vector<Case>{{"other-account", false}, {"", true}, {"offer", true}}) {
    Side a('a'), b('b');
    a.befriend(b);
    const std::string responder(64, 'r');
    // "offer" in the table means the account the offer went to. Its id differs in each round
    // because b is made anew, so it is filled in here. With an empty account the responder stays
    // unknown to the peers.
    if (!c.responder_account.empty())
      a.peers->accounts[responder] = c.responder_account == "offer" ? b.account_id() : c.responder_account;
    a.server->script = {{ServerStatus{"accepted", responder}, false}};
    auto id = a.service->create_transfer_offer(b.account_id(), a.files(), std::nullopt, std::nullopt, true).value();
    a.tick();
    ASSERT_TRUE(test::eventually([&] { return a.sends->sends == 1; })) << c.responder_account;
    EXPECT_EQ(a.book->accepted_offer_device(id).has_value(), c.recorded) << c.responder_account;
    EXPECT_EQ(a.page->copy(a.page->statuses).back(), id + "=accepted");
  }
}

// An answer arriving over a lane counts only if its status is spelled exactly and its device is
// known to be on the account the offer was addressed to. An unknown device is dropped here,
// whereas the server's poll may name one and have it recorded.
TEST(OfferSending, AnswerLinesAreCheckedBeforeTheyCount) {
  Side a('a'), b('b');
  a.befriend(b);
  a.peers->accounts["intruder"] = "another-account";
  auto id = a.service->create_transfer_offer(b.account_id(), a.files(), std::nullopt, std::nullopt, true).value();
  // Captures id by reference, so giving id a new value further down aims the same helper at the
  // second offer.
  auto answer = [&](std::string status, std::optional<std::string> reason, const std::string& from) {
    control::TransferOfferRespond line;
    line.offer_id = id;
    line.status = std::move(status);
    line.reason = std::move(reason);
    a.service->on_wire_offer_respond(line, from);
  };
  answer("Accepted", std::nullopt, b.device_id());
  answer("accepted", std::nullopt, "intruder");
  answer("accepted", std::nullopt, "unknown-device");
  EXPECT_EQ(a.logs.with_message("dropping offer-respond: status outside the accepted/declined vocabulary").size(), 1u);
  // The two are the intruder, known to be on another account, and the unknown device. "Accepted"
  // with a capital was dropped earlier, for its status.
  EXPECT_EQ(a.logs
                .with_message("dropping offer-respond: the answering device is not on the account this offer was "
                              "addressed to")
                .size(),
            2u);
  EXPECT_FALSE(a.book->accepted_offer_device(id));
  answer("accepted", std::nullopt, b.device_id());
  // A second device of that account answers after the first accept (its
  // line goes out before the server refuses it): the first accept stands.
  a.peers->accounts["b-second"] = b.account_id();
  answer("accepted", std::nullopt, "b-second");
  answer("declined", "transfer", "b-second");
  answer("accepted", std::nullopt, b.device_id());
  // Five lines from known or unknown devices and a repeated accept came before, yet one send
  // follows. Both lines of the second device are dropped as too late. The first device's repeat
  // passes that check and is stopped by the ladder, which has already run for this offer.
  ASSERT_TRUE(test::eventually([&] { return a.sends->sends == 1; }));
  EXPECT_EQ(a.logs.with_message("dropping offer-respond: another device of that account accepted this offer first").size(),
            2u);
  EXPECT_NE(a.book->offer_end_kind(id), OfferEndKind::Declined);
  EXPECT_FALSE(a.service->polling(id));
  EXPECT_EQ(a.logs.with_message("post_accept: this offer's ladder already ran — ignoring a duplicate accept").size(), 1u);
  EXPECT_EQ(a.book->accepted_offer_device(id), b.device_id());

  // A decline for the reason "path" gives the guidance code 3 and ends the offer.
  auto declined = a.service->create_transfer_offer(b.account_id(), a.files(), std::nullopt, std::nullopt, true).value();
  id = declined;
  answer("declined", "path", b.device_id());
  EXPECT_EQ(a.context->guidance, (std::vector<std::pair<std::string, std::uint8_t>>{{declined, 3}}));
  EXPECT_FALSE(a.book->pending(declined));
  EXPECT_EQ(a.book->offer_end_kind(declined), OfferEndKind::Declined);
  // The first decline removed the record, so the same line sent again finds no offer to apply to
  // and is dropped for that reason.
  answer("declined", "path", b.device_id());
  EXPECT_EQ(a.logs.with_message("dropping offer-respond: no retained send manifest for this offer").size(), 1u);
}

// The page retries from inside its "declined" callback, the earliest moment it can. The decline
// must be noted before the page is told: otherwise the retry would still find an open offer and
// send files the recipient refused. Both ways a decline arrives are checked, by poll and by lane.
TEST(OfferSending, ARetryMadeOnTheDeclinedStatusFindsTheOfferDeclined) {
  for (const bool polled : {false, true}) {
    Side a('a'), b('b');
    a.befriend(b);
    std::promise<Status> retry;
    auto retried = retry.get_future();
    // Set before the offer is created, because statuses may come from a worker thread as soon as
    // it exists. The promise takes one value only, so a second "declined" for the same offer would
    // throw here.
    a.page->on_status = [&](const std::string& id, const std::string& status) {
      if (status == "declined") retry.set_value(a.service->retry_offer_send(id));
    };
    if (polled) a.server->script = {{ServerStatus{"declined", std::nullopt}, false}};
    auto id = a.service->create_transfer_offer(b.account_id(), a.files(), std::nullopt, std::nullopt, true).value();
    if (polled) {
      a.tick();
    } else {
      control::TransferOfferRespond line;
      line.offer_id = id;
      line.status = "declined";
      a.service->on_wire_offer_respond(line, b.device_id());
    }
    ASSERT_EQ(retried.wait_for(60s), std::future_status::ready) << polled;
    const Status result = retried.get();
    ASSERT_FALSE(result.has_value()) << polled;
    EXPECT_EQ(result.error().message(), "offer " + id + " was declined by the recipient");
    if (polled) EXPECT_TRUE(test::eventually([&] { return !a.service->polling(id); }, 60s));
    EXPECT_EQ(a.logs.with_message("post_accept: accept detected → begin auto-send").size(), 0u);
    // No send and no ladder start: the refused retry did not get as far as the accept path.
    EXPECT_EQ(a.sends->sends, 0);
    // A retry later is refused the same way.
    EXPECT_FALSE(a.service->retry_offer_send(id).has_value());
  }
}

// ---- receiving -------------------------------------------------------------------------

TEST(OfferReceiving, TheHeartbeatAndALanLineInOneMomentShowTheOfferOnce) {
  // One offer reaches b by two ways at the same time, one on a second thread. Whichever comes
  // first shows it, and the other must find the id already taken; a check and a later mark done
  // separately would let both through.
  Side a('a'), b('b');
  b.befriend(a);
  auto offer = offer_for(a, b, "o1");
  std::thread lan([&] { b.service->on_wire_transfer_offer(line_of(offer), a.device_id(), a.account_id()); });
  b.service->take_pending_offer(offer);
  lan.join();
  const auto shown = b.page->copy(b.page->incoming);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].offer_id, "o1");
  EXPECT_EQ(shown[0].from_display_name, "Friend");
  EXPECT_EQ(shown[0].files.size(), 1u);
  EXPECT_TRUE(b.service->has_pending_offer_sender("o1"));
}

TEST(OfferReceiving, JunkUnderARealIdDoesNotHideTheRealOffer) {
  Side a('a'), b('b');
  b.befriend(a);
  auto junk = offer_for(a, b, "o1");
  // Cut to 47 bytes, the sealed part no longer opens. The second delivery of the same bytes is not
  // logged again, so the failure is remembered, but not by the id alone: the real offer under the
  // same id still shows.
  junk.blob.resize(47);
  b.service->take_pending_offer(junk);
  b.service->take_pending_offer(junk);
  EXPECT_EQ(b.logs.with_message("dropping undecryptable offer").size(), 1u);
  b.service->take_pending_offer(offer_for(a, b, "o1"));
  EXPECT_EQ(b.page->copy(b.page->incoming).size(), 1u);
}

// Three offers contradict what is known about their sender: a device other than the lane's peer, a
// device known to be on another account, and an account other than the peer's. None may show. The
// honest offer at the end reuses the id o1, so a refused offer must not use up its id.
TEST(OfferReceiving, TheSenderDeviceMustBeTheLanesPeerAndNotAnotherAccounts) {
  Side a('a'), b('b');
  b.befriend(a);
  // Over the LAN the plaintext names a device other than the one that proved itself.
  auto lying = offer_for(a, b, "o1", std::string(64, 'f'));
  b.service->on_wire_transfer_offer(line_of(lying), a.device_id(), a.account_id());
  // From the server, a sender device known to be another account's.
  b.peers->accounts[std::string(64, 'e')] = "someone-else";
  b.service->take_pending_offer(offer_for(a, b, "o2", std::string(64, 'e')));
  // A line whose account is not the peer's.
  b.service->on_wire_transfer_offer(line_of(offer_for(a, b, "o3")), a.device_id(), "another");
  EXPECT_TRUE(b.page->copy(b.page->incoming).empty());
  EXPECT_EQ(b.logs.with_message("dropping offer: its sender_device_id is not the authenticated peer").size(), 1u);
  EXPECT_EQ(b.logs.with_message("dropping offer: its sender_device_id belongs to another account").size(), 1u);
  // The honest one still shows.
  b.service->on_wire_transfer_offer(line_of(offer_for(a, b, "o1")), a.device_id(), a.account_id());
  EXPECT_EQ(b.page->copy(b.page->incoming).size(), 1u);
}

// The server lists an offer to the own account to the device that made it too.
TEST(OfferReceiving, TheDeviceThatMadeAnOwnAccountOfferIsNotAskedAboutIt) {
  // The offer names a itself as sending device. It returns true like an offer that was dealt with,
  // but nothing is shown and no sender is kept for it. The second offer differs in its sending
  // device only, and that is enough for it to show.
  Side a('a');
  auto own = offer_for(a, a, "mine");
  EXPECT_TRUE(a.service->take_pending_offer(own));
  EXPECT_TRUE(a.page->copy(a.page->incoming).empty());
  EXPECT_FALSE(a.service->has_pending_offer_sender("mine"));
  // A sibling's offer to the same account shows.
  EXPECT_TRUE(a.service->take_pending_offer(offer_for(a, a, "sibling's", std::string(64, 's'))));
  EXPECT_EQ(a.page->copy(a.page->incoming).size(), 1u);
}

// Four automatic answers may be under way at once. With the server hanging none of them finishes,
// so the fifth offer is passed over and stays for the user to answer.
TEST(OfferReceiving, FiveEligibleAutoAcceptsStartFour) {
  Side a('a'), b('b');
  b.befriend(a);
  b.context->auto_accept_accounts = {a.account_id()};
  b.server->respond_hangs = true;
  for (int i = 0; i < 5; ++i) b.service->take_pending_offer(offer_for(a, b, "o" + std::to_string(i)));
  ASSERT_TRUE(test::eventually([&] { return b.server->responds == 4; }));
  // Each leg asks the server before it arms its own 20 s limit: time moves
  // only once all four limits wait, or a leg that armed late would outlive
  // the move. The offers' 30 s lives and the watchdogs' limits wait beside
  // them, so a count of all sleepers is reached before the limits are.
  ASSERT_TRUE(test::eventually([&] { return b.clock->sleepers_due_within(20s) == 4; }));
  EXPECT_EQ(b.logs
                .with_message("auto-accept skipped: too many responds in flight (offer stays for manual accept)")
                .size(),
            1u);
  // The hung server legs end at 20 s and roll their answers back.
  b.clock->advance(20s);
  ASSERT_TRUE(test::eventually([&] { return b.logs.with_message("auto-accept respond failed (friend auto_accept)").size() == 4; }));
  // Consent is given before the server answers, so each of the four failed answers has to take its
  // own back.
  EXPECT_EQ(b.context->withdrawn.size(), 4u);
}

TEST(OfferReceiving, AShownOfferExpiresAfterThirtySecondsAndItsFourthTimeoutConsumesIt) {
  Side a('a'), b('b');
  b.befriend(a);
  auto offer = offer_for(a, b, "o1");
  // Each round shows the offer once more and lets it run out. The first three expiries free it to
  // be shown again, and the fourth does not.
  for (int shown = 1; shown <= 4; ++shown) {
    // The page hears the expiry before the offer may be shown again, so a
    // listing right after it may still find it on screen: the heartbeat
    // lists it again until it shows.
    ASSERT_TRUE(test::eventually([&] {
      // Safe to repeat while waiting: an offer on screen is not added a second time, so the count
      // stops at the number of this round.
      b.service->take_pending_offer(offer);
      return b.page->copy(b.page->incoming).size() == static_cast<std::size_t>(shown);
    }));
    // The expiry timer must be asleep before the clock moves, or its 30 s would start late. It
    // then has to hold at 29,999 ms and end on the next millisecond.
    b.clock->wait_for_sleepers(1);
    b.clock->advance(29'999ms);
    EXPECT_EQ(b.page->copy(b.page->dismissed).size(), static_cast<std::size_t>(shown - 1));
    b.clock->advance(1ms);
    ASSERT_TRUE(test::eventually([&] { return b.page->copy(b.page->dismissed).size() == static_cast<std::size_t>(shown); }));
    EXPECT_EQ(b.page->copy(b.page->dismissed).back(), "o1/expired");
  }
  // The budget is spent after the fourth expiry reached the page.
  ASSERT_TRUE(test::eventually(
      [&] { return b.logs.with_message("offer re-prompt budget spent — leaving it consumed").size() == 1u; }));
  // The fifth listing changes nothing: four were shown, and four it stays.
  b.service->take_pending_offer(offer);
  EXPECT_EQ(b.page->copy(b.page->incoming).size(), 4u);
}

// The server is down, so the answer to o2 is settled locally. Of the calls only the first for o1
// reaches the page: the second finds the card already gone, o2 was answered by the user, and the
// id of 129 characters is refused.
TEST(OfferReceiving, ASettledOfferIsRetractedOnceAndAnAnsweredOneNever) {
  Side a('a'), b('b');
  b.befriend(a);
  b.server->up = false;
  b.service->take_pending_offer(offer_for(a, b, "o1"));
  b.service->dismiss_or_reprompt("o1", "cancelled");
  b.service->dismiss_or_reprompt("o1", "settled");
  b.service->take_pending_offer(offer_for(a, b, "o2"));
  ASSERT_TRUE(b.service->respond_transfer_offer("o2", false, std::nullopt));
  b.service->dismiss_or_reprompt("o2", "expired");
  b.service->dismiss_or_reprompt(std::string(129, 'x'), "expired");
  EXPECT_EQ(b.page->copy(b.page->dismissed), std::vector<std::string>{"o1/cancelled"});
}

// The accept gives consent first and asks the server second, so a failing server leaves something
// to undo. One entry in each list shows that consent was given once and withdrawn once, and the
// offer counts as unanswered again.
TEST(OfferReceiving, ARolledBackAcceptTakesItsConsentBack) {
  Side a('a'), b('b');
  b.befriend(a);
  b.service->take_pending_offer(offer_for(a, b, "o1"));
  b.server->respond_result = fail(PnError::transport("server down"));
  auto r = b.service->respond_transfer_offer("o1", true, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(b.context->preauth, std::vector<std::string>{a.account_id()});
  EXPECT_EQ(b.context->withdrawn, std::vector<std::string>{a.account_id()});
  EXPECT_FALSE(b.service->answered("o1"));
  // The answer went to the offering device only, over its lanes.
  ASSERT_EQ(b.context->lane_pushes.size(), 1u);
  EXPECT_EQ(b.context->lane_pushes[0].first, std::vector<std::string>{a.device_id()});
  // Answering again works, and a second answer is ignored.
  b.server->respond_result = {};
  EXPECT_TRUE(b.service->respond_transfer_offer("o1", true, std::nullopt));
  // Returns success although it does nothing: the accept before it stands, and no decline line
  // goes out. The two pushes are therefore those of the failed and of the successful accept.
  EXPECT_TRUE(b.service->respond_transfer_offer("o1", false, std::nullopt));
  EXPECT_EQ(b.logs.with_message("offer already answered on this device — ignoring the second answer").size(), 1u);
  EXPECT_EQ(b.context->lane_pushes.size(), 2u);
}

// Nothing of a blocked account, or of one whose friendship ended here,
// reaches the user, by the heartbeat or a local lane; it is not opened again.
TEST(OfferReceiving, ABlockedOrEndedAccountsOffersReachNobody) {
  // The round with blocked set keeps the contact and changes its level; the other replaces the
  // relation by one marked as ended. Both must stop an offer from the server's list and one from a
  // lane.
  for (const bool blocked : {true, false}) {
    SCOPED_TRACE(blocked ? "blocked" : "ended");
    Side a('a'), b('b');
    b.befriend(a);
    if (blocked) {
      b.peers->account_relations[a.account_id()].contact->level = ContactLevel::Blocked;
    } else {
      b.peers->account_relations[a.account_id()] = AccountRelation{AccountRelation::Kind::Unknown, {}, true};
    }
    b.service->take_pending_offer(offer_for(a, b, "o1"));
    b.service->take_pending_offer(offer_for(a, b, "o1"));
    b.service->on_wire_transfer_offer(line_of(offer_for(a, b, "o2")), a.device_id(), a.account_id());
    EXPECT_TRUE(b.page->copy(b.page->incoming).empty());
    // Three offers arrive but two lines are logged: the second listing of o1 is recognised and not
    // handled again, and o2 gives the other line.
    EXPECT_EQ(b.logs
                  .with_message(blocked ? "dropping offer: its sender is blocked on this device"
                                        : "dropping offer: its sender is no longer a friend of this account")
                  .size(),
              2u);
    EXPECT_FALSE(b.service->has_pending_offer_sender("o1"));
  }
}

// The limit is 128 characters for the offer id and for the account id: 129 is refused in either
// field and 128 still shows. The refused ones return true as well, so the return value does not
// tell whether an offer was shown.
TEST(OfferReceiving, ListedIdsAreBoundedAsPushedOnesAre) {
  Side a('a'), b('b');
  b.befriend(a);
  auto offer = offer_for(a, b, std::string(129, 'x'));
  EXPECT_TRUE(b.service->take_pending_offer(offer));
  auto from = offer_for(a, b, "o2");
  from.from_account = std::string(129, 'f');
  EXPECT_TRUE(b.service->take_pending_offer(from));
  EXPECT_TRUE(b.page->copy(b.page->incoming).empty());
  EXPECT_EQ(b.logs.with_message("dropping listed offer: offer_id/from_account outside the length cap").size(), 2u);
  b.service->take_pending_offer(offer_for(a, b, std::string(128, 'x')));
  EXPECT_EQ(b.page->copy(b.page->incoming).size(), 1u);
}

// A redirect waits for the forwarded line to reach the destination; until
// it does the offer stays this device's, in words.
TEST(OfferAnswering, ARedirectStandsOnlyOnceTheDestinationHasTheLine) {
  struct Case {
    const char* name;
    Status delivered;
    bool hangs;
    std::string error;  // empty: redirected
  };
  const std::string dest(64, 's');
  const std::vector<Case> cases = {
      {"delivered", {}, false, ""},
      {"the destination is offline", fail(PnError::transport("signal: peer offline")), false,
       "redirect to " + dest + " failed: transport error: signal: peer offline; the offer is still pending"},
      {"no answer within 10 s", {}, true,
       "redirect to " + dest +
           " failed: transport error: post-accept send attempt timed out after the 10s absolute ceiling; the offer is "
           "still pending"},
  };
  // In each round the user accepts on b but names a sibling device as the destination. The error
  // text has to say both why it failed and that the offer is still open, and answered() has to
  // agree with it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side a('a'), b('b');
    b.befriend(a);
    b.peers->siblings = {dest};
    b.service->take_pending_offer(offer_for(a, b, "o1"));
    b.context->deliver_result = c.delivered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Holds the delivery until release is set, further down. The future is captured by value, so
    // the waiting thread has its own handle on it.
    if (c.hangs) b.context->while_delivering = [released] { released.wait(); };
    std::thread mover;
    // respond_transfer_offer() blocks this thread until the delivery ends or its limit runs out,
    // so the clock has to be moved from another one. That thread first waits for the 10 s limit to
    // be asleep; time moved earlier would not count towards it.
    if (c.hangs)
      mover = std::thread([&] {
        ASSERT_TRUE(test::eventually([&] { return b.clock->sleepers_due_within(10s) >= 1; }));
        b.clock->advance(10s);
      });
    auto r = b.service->respond_transfer_offer("o1", true, dest);
    if (mover.joinable()) mover.join();
    // Set in every round, and only after the answer is known. Without it the hanging delivery
    // would never return, and its thread would still be blocked when b is taken down.
    release.set_value();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_TRUE(b.service->answered("o1"));
      ASSERT_TRUE(test::eventually([&] { return b.context->copy_delivered().size() == 1; }));
      const auto delivered = b.context->copy_delivered();
      const auto* line = delivered[0].second.get_if<control::TransferOffer>();
      ASSERT_NE(line, nullptr);
      // The forwarded line is marked as delegated, which sets it apart from an offer line made by
      // the sender itself.
      EXPECT_TRUE(line->delegated);
      EXPECT_EQ(delivered[0].first, dest);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Transport);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(b.service->answered("o1"));
    }
    // A redirect does not answer the server from this device, whether it succeeds or not.
    EXPECT_EQ(b.server->responds, 0);
  }
}

// The server settles which device of this account answered first, so the
// sender hears an answer from here only once the server took it.
TEST(OfferAnswering, TheSenderHearsAnAnswerOnceTheServerTookIt) {
  // The hook notes how often the server had been asked when the line went out. The expected {1}
  // means asked once and pushed once after that; a push ahead of the server would give {0}, and a
  // second push another entry.
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "declined");
    Side a('a'), b('b');
    b.befriend(a);
    b.service->take_pending_offer(offer_for(a, b, "o1"));
    std::vector<int> responds_at_push;
    b.context->on_push = [&] { responds_at_push.push_back(b.server->responds); };
    ASSERT_TRUE(b.service->respond_transfer_offer("o1", accept, std::nullopt));
    EXPECT_EQ(responds_at_push, std::vector<int>{1});
    ASSERT_EQ(b.context->lane_pushes.size(), 1u);
    EXPECT_EQ(b.context->lane_pushes[0].first, std::vector<std::string>{a.device_id()});
    const auto* line = b.context->lane_pushes[0].second.get_if<control::TransferOfferRespond>();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->status, accept ? "accepted" : "declined");
  }
}

// The second device of a pair that both answered: the server holds no open
// offer any more, so its card goes and it reads why.
TEST(OfferAnswering, AnOfferAnsweredOnAnotherDeviceIsRetractedInWords) {
  // The server refuses the answer because the offer is no longer open, and the service then asks
  // for its status. If that says "declined", the user reads exactly this; if not, the text names
  // both possible reasons. Either way the card goes as "settled" and the consent is taken back.
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "the server says how it was answered" : "the server says nothing more");
    Side a('a'), b('b');
    b.befriend(a);
    b.service->take_pending_offer(offer_for(a, b, "o1"));
    b.server->respond_result = fail(PnError::internal("offer not found: no such offer [E-5901]"));
    b.server->respond_not_found = true;
    if (known)
      b.server->script = {{ServerStatus{"declined", std::string(64, 's')}, false}};
    else
      b.server->script = {{fail(PnError::internal("offer not found: no such offer [E-5901]")), true}};
    auto r = b.service->respond_transfer_offer("o1", true, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(),
              known ? "offer o1 was already declined on another device of this account"
                    : "offer o1 is no longer open: it was answered on another device of this account, or its sender "
                      "withdrew it");
    EXPECT_EQ(b.page->copy(b.page->dismissed), std::vector<std::string>{"o1/settled"});
    EXPECT_EQ(b.context->withdrawn, std::vector<std::string>{a.account_id()});
    // Settled on another device, the sender hears nothing from this one (an
    // accept from it would send the files here); an offer the server never
    // held has only the lanes to answer it.
    EXPECT_EQ(b.context->lane_pushes.size(), known ? 0u : 1u);
    // It is not shown again, nor answered twice.
    b.service->take_pending_offer(offer_for(a, b, "o1"));
    // Still the one card from the start. The offer counts as answered although this device's own
    // accept failed, which keeps a new listing from bringing it back.
    EXPECT_EQ(b.page->copy(b.page->incoming).size(), 1u);
    EXPECT_TRUE(b.service->answered("o1"));
  }
}

TEST(OfferSending, AnEndedFriendshipIsReadBeforeAnythingIsOffered) {
  Side a('a'), b('b');
  a.befriend(b);
  // The friend's devices are looked up before the server is asked, so this error comes back in its
  // own words, with nothing created there and nothing kept here.
  a.context->friend_devices_error = PnError::invalid_argument("account b is no longer a friend");
  auto r = a.service->create_transfer_offer(b.account_id(), a.files(), std::nullopt, std::nullopt, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "account b is no longer a friend");
  EXPECT_EQ(a.server->created, 0);
  EXPECT_EQ(a.book->pending_count(), 0u);
}

// Killed after the accept: the next start polls the offers it kept and
// sends on the accept; a delivered offer's manifest goes, so a later start
// sends nothing again.
TEST(OfferSending, AnOfferKeptFromAnEarlierRunSendsOnItsAcceptOnce) {
  // Three runs of one device share its storage, server and clock. The first leaves an offer
  // behind, the second polls it and sends, and the third must find nothing to do.
  Side a('a'), b('b');
  a.befriend(b);
  const std::string id =
      a.service->create_transfer_offer(b.account_id(), a.files(), std::nullopt, std::nullopt, true).value();
  // Ends the first run with the offer still open. The Side's destructor stops the same service
  // again later, so a second stop has to be harmless.
  a.service->async_stop();

  // Stands for a new start of the program: book, ladder and service are new, and only the file
  // carries anything over. The book is loaded before start(), because start() takes up polling for
  // the offers it finds there. The caller's pointers are replaced by those of the new run.
  auto run = [&](std::shared_ptr<OfferService>& service, std::shared_ptr<OfferBook>& book,
                 std::shared_ptr<Sends>& sends) {
    book = std::make_shared<OfferBook>(a.storage, a.slot, a.clock);
    book->load(record::load_store_file<PendingSends>(a.dir.path() / std::string(kPendingSendsFile)).value);
    sends = std::make_shared<Sends>();
    auto ladder = std::make_shared<PostAccept>(book, sends, a.runtime, a.clock);
    service = std::make_shared<OfferService>(
        OfferServiceParts{a.context, a.server, a.peers, book, ladder, a.runtime, a.clock, a.storage});
    service->start();
  };
  std::shared_ptr<OfferService> second;
  std::shared_ptr<OfferBook> book;
  std::shared_ptr<Sends> sends;
  // Started before the page gave the server's address: the poll waits for it.
  a.server->up = false;
  run(second, book, sends);
  EXPECT_TRUE(second->polling(id));
  // Clears the count, so the check after the tick shows that nothing is asked while the server is
  // down, and so the script set below is read from its first entry.
  a.server->polls = 0;
  a.tick();
  EXPECT_EQ(a.server->polls, 0);
  // The answer is in place before the poll can see the server: a poll
  // woken by the last tick reads it as soon as the server is up.
  a.server->script = {{ServerStatus{"accepted", b.device_id()}, false}};
  a.server->up = true;
  // The poll woken by the last tick may already have read the accept; time
  // moves only while it still sleeps.
  ASSERT_TRUE(test::eventually([&] {
    if (sends->sends == 1) return true;
    // Without a sleeping poll there is nothing to wake, and time moved then would be lost to it.
    // The loop tries again until the one send has been made.
    if (a.clock->sleepers_due_within(kPollGap) > 0) a.clock->advance(kPollGap);
    return false;
  }));
  // The record goes only after the send has succeeded, on a worker thread, so it is waited for.
  // Stopping earlier could leave it in the file, and the third run would send the files again.
  ASSERT_TRUE(test::eventually([&] { return !book->pending(id).has_value(); }));
  second->async_stop();

  std::shared_ptr<OfferService> third;
  run(third, book, sends);
  // The file no longer holds the offer, so the new service has nothing to poll, even though the
  // script still has an accept in it.
  EXPECT_FALSE(third->polling(id));
  EXPECT_EQ(book->pending_count(), 0u);
  third->async_stop();
}

}  // namespace
}  // namespace pn::offers
