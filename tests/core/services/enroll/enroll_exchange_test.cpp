// Both halves of an enrollment over a loopback TCP connection, through the
// real line wire: the offering side and the joining side, or one of them
// against a peer that writes the lines itself.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <boost/asio/write.hpp>

#include "core/transports/lan/io_thread.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "identity/cert/device_cert.hpp"
#include "services/enroll/exchange.hpp"

namespace pn::enroll {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;

class Recorder final : public EnrollmentListener {
 public:
  void on_sas_ready(std::string, std::vector<std::string> sas) override { add("sas", sas); }
  void on_enrollment_completed(std::string, std::vector<std::uint8_t> body) override {
    std::lock_guard l(m_);
    completed_body = body;
    events_.push_back("completed");
  }
  void on_enrollment_failed(std::string, PnError e) override { add("failed " + e.message(), {}); }
  void on_enrollment_aborted(std::string, std::string reason) override { add("aborted " + reason, {}); }
  void on_enrollment_invite(std::string, std::string, std::string, std::string) override {}

  std::vector<std::string> events() {
    std::lock_guard l(m_);
    return events_;
  }
  std::vector<std::string> words() {
    std::lock_guard l(m_);
    return words_;
  }
  bool wait_for(std::string_view prefix) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& e : events())
        if (e.starts_with(prefix)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<std::uint8_t> completed_body;

 private:
  void add(std::string e, std::vector<std::string> words) {
    std::lock_guard l(m_);
    if (!words.empty()) words_ = words;
    events_.push_back(std::move(e));
  }
  std::mutex m_;
  std::vector<std::string> events_;
  std::vector<std::string> words_;
};

struct Loopback {
  test::IoThread io;
  tcp::acceptor acceptor{io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

  // Both ends of one connection, as line wires.
  std::pair<std::shared_ptr<EnrollLineWire>, std::shared_ptr<EnrollLineWire>> pair() {
    tcp::socket dialled(io.context());
    auto accepted = accept();
    dialled.connect(acceptor.local_endpoint());
    return {std::make_shared<EnrollLineWire>(std::move(*accepted.get())),
            std::make_shared<EnrollLineWire>(std::move(dialled))};
  }
  std::future<std::optional<tcp::socket>> accept() {
    return io.start([](tcp::acceptor* a) -> asio::awaitable<std::optional<tcp::socket>> {
      co_return co_await a->async_accept(asio::use_awaitable);
    }(&acceptor));
  }
};

struct Account {
  crypto::Ed25519KeyPair account = crypto::generate_ed25519_keypair();
  crypto::Ed25519KeyPair device = crypto::generate_ed25519_keypair();
  SignedCertBody own_cert() const {
    CertBody b;
    b.aid = account.public_key;
    b.did = device.public_key;
    b.name = "offerer";
    b.type = "desktop";
    b.enrolled = 1;
    return sign_device_cert(b, account.seed.span());
  }
};

EnrollQrPayload target_of(const EnrollOffer& offer) {
  return EnrollQrPayload{offer.enroll_id, tcp::endpoint(), offer.eph.public_key, offer.device_pub};
}

struct TwoSides {
  Loopback lan;
  Account acct;
  std::shared_ptr<Recorder> offerer_events = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> joiner_events = std::make_shared<Recorder>();
  std::shared_ptr<ApprovalGate> gate = std::make_shared<ApprovalGate>();
  std::shared_ptr<AbortSignal> abort = std::make_shared<AbortSignal>();
  std::shared_ptr<WordsConfirmation> confirm = std::make_shared<WordsConfirmation>();
  std::vector<SignedCertBody> sunk;
  std::mutex sunk_m;
  // What the offering side had done when the joiner installed.
  std::vector<std::string> at_install;
  Status install_result;
  JoinKeys keys{crypto::generate_ed25519_keypair(), crypto::x25519_ephemeral()};
  std::future<Status> offerer;
  std::future<Result<JoinResult>> joiner;

  void start(std::string joiner_name = "new laptop", std::size_t roster = 1) {
    EnrollOffer offer = EnrollOffer::create(acct.device.public_key, acct.account.seed.span());
    offer.roster.assign(roster, acct.own_cert());
    offer.profile = {{"profile.username", "zoe", 3}};
    const EnrollQrPayload target = target_of(offer);
    enroll_id = offer.enroll_id;
    auto [a, b] = lan.pair();
    OffererRun orun{a, std::make_shared<std::atomic<bool>>(false), gate, offerer_events,
                    [this](const SignedCertBody& c) {
                      std::lock_guard l(sunk_m);
                      sunk.push_back(c);
                    },
                    system_clock()};
    offerer = lan.io.start([](OffererRun run, EnrollOffer o) -> asio::awaitable<Status> {
      auto first = co_await run.wire->recv();
      if (!first) co_return std::unexpected(first.error());
      auto hello = decode_hello(*first);
      if (!hello) co_return std::unexpected(hello.error());
      co_return co_await run_offerer(run, std::move(o), std::move(*hello));
    }(std::move(orun), std::move(offer)));
    JoinerRun jrun{b, target, std::move(joiner_name), "desktop", joiner_events, abort, system_clock(), confirm,
                   [this](JoinResult&) {
                     std::lock_guard l(sunk_m);
                     at_install = offerer_events->events();
                     if (!sunk.empty()) at_install.push_back("sunk");
                     return install_result;
                   }};
    joiner = lan.io.start(run_joiner(std::move(jrun), JoinKeys{keys.device, keys.x25519}));
  }
  std::string id() const { return encoding::to_hex(enroll_id); }
  Id16 enroll_id{};
};

TEST(EnrollExchange, ApprovedWordsSealTheAccountToTheJoiner) {
  TwoSides r;
  r.start(std::string(70, 'n'));
  ASSERT_TRUE(r.offerer_events->wait_for("sas"));
  ASSERT_TRUE(r.joiner_events->wait_for("sas"));
  EXPECT_EQ(r.offerer_events->words(), r.joiner_events->words());
  r.gate->approve(r.offerer_events->words());
  ASSERT_TRUE(r.confirm->confirm(r.id(), r.joiner_events->words()));
  ASSERT_EQ(r.joiner.wait_for(kWait), std::future_status::ready);
  auto joined = r.joiner.get();
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_TRUE(joined->acknowledged);
  // Installed while the offerer still waited for the acknowledgement.
  EXPECT_EQ(r.at_install, (std::vector<std::string>{"sas"}));
  ASSERT_EQ(r.offerer.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(r.offerer.get());
  const auto& cred = joined->credential;
  EXPECT_EQ(cred.aid, r.acct.account.public_key);
  EXPECT_EQ(cred.seed, r.acct.account.seed);
  ASSERT_EQ(cred.roster.size(), 1u);
  EXPECT_EQ(cred.roster[0], r.acct.own_cert());
  EXPECT_EQ(cred.profile, (std::vector<ProfileEntry>{{"profile.username", "zoe", 3}}));
  auto body = CertBody::from_cbor(cred.cert.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->did, r.keys.device.public_key);
  EXPECT_EQ(body->name, std::string(63, 'n'));
  // The offerer reports, and puts into its roster, the certificate the joiner holds.
  EXPECT_TRUE(r.offerer_events->wait_for("completed"));
  EXPECT_EQ(r.offerer_events->completed_body, cred.cert.body);
  std::lock_guard l(r.sunk_m);
  ASSERT_EQ(r.sunk.size(), 1u);
  EXPECT_EQ(r.sunk[0], cred.cert);
}

TEST(EnrollExchange, OtherWordsApprovedAbortBothSides) {
  TwoSides r;
  r.start();
  ASSERT_TRUE(r.offerer_events->wait_for("sas"));
  r.gate->approve(std::vector<std::string>(6, "abandon"));
  ASSERT_EQ(r.joiner.wait_for(kWait), std::future_status::ready);
  auto joined = r.joiner.get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), "offer aborted: sas-mismatch");
  ASSERT_EQ(r.offerer.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(r.offerer.get());
  EXPECT_EQ(r.offerer_events->events().back(), "aborted sas-mismatch");
  EXPECT_TRUE(r.sunk.empty());
}

// A credential that cannot be sealed is the offerer's own failure, reported
// as such; the joiner hears an abort, not a wrong code.
TEST(EnrollExchange, ASealThatFailsAfterTheChecksIsReportedAsItself) {
  TwoSides r;
  r.start("new laptop", kMaxRoster + 1);
  ASSERT_TRUE(r.offerer_events->wait_for("sas"));
  ASSERT_TRUE(r.joiner_events->wait_for("sas"));
  r.gate->approve(r.offerer_events->words());
  ASSERT_TRUE(r.confirm->confirm(r.id(), r.joiner_events->words()));
  ASSERT_EQ(r.offerer.wait_for(kWait), std::future_status::ready);
  auto ran = r.offerer.get();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "credential envelope seal failed");
  ASSERT_EQ(r.joiner.wait_for(kWait), std::future_status::ready);
  auto joined = r.joiner.get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), "offer aborted: error");
  for (const auto& e : r.offerer_events->events()) EXPECT_FALSE(e.starts_with("aborted")) << e;
}

// The joining user's "no" (a cancel, or other words than those shown) is
// told the offerer at once, which ends its wait for its own user.
TEST(EnrollExchange, TheJoiningUsersNoEndsBothWithoutWaitingForTheOtherUser) {
  struct Case {
    const char* what;
    void (*answer)(TwoSides&);
    ErrorKind kind;
  };
  const Case cases[] = {
      {"a cancel", [](TwoSides& r) { r.abort->raise(); }, ErrorKind::Cancelled},
      {"other words",
       [](TwoSides& r) { ASSERT_TRUE(r.confirm->confirm(r.id(), std::vector<std::string>(6, "zoo"))); },
       ErrorKind::VerificationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwoSides r;
    r.start();
    ASSERT_TRUE(r.joiner_events->wait_for("sas"));
    ASSERT_TRUE(r.offerer_events->wait_for("sas"));
    c.answer(r);
    ASSERT_EQ(r.joiner.wait_for(kWait), std::future_status::ready);
    auto joined = r.joiner.get();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind(), c.kind);
    ASSERT_EQ(r.offerer.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(r.offerer.get());
    EXPECT_EQ(r.offerer_events->events().back(), "aborted sas-mismatch");
    EXPECT_TRUE(r.at_install.empty());
  }
}

// Nothing the offerer can use leaves the joiner before its user confirmed
// the words: an offer ground to match the public code sends words the
// joiner derives as well, so only the user tells them from the real ones.
TEST(EnrollExchange, TheJoinerProvesNothingBeforeItsUserConfirmedTheWords) {
  TwoSides r;
  r.start();
  ASSERT_TRUE(r.joiner_events->wait_for("sas"));
  // The offering user approves at once; the joiner still waits for its own.
  r.gate->approve(r.offerer_events->words());
  EXPECT_EQ(r.joiner.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(r.offerer.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(r.offerer_events->events(), std::vector<std::string>{"sas"});
  // An answer for another join, or before words are shown, does not count.
  WordsConfirmation unshown;
  EXPECT_EQ(unshown.confirm(r.id(), r.joiner_events->words()).error().message(), "no enrollment join is showing words");
  EXPECT_EQ(r.confirm->confirm(std::string(32, '0'), r.joiner_events->words()).error().message(),
            "enroll_id does not match the join");
  EXPECT_EQ(r.joiner.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(r.confirm->confirm(r.id(), r.joiner_events->words()));
  ASSERT_EQ(r.joiner.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(r.joiner.get());
  ASSERT_EQ(r.offerer.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(r.offerer.get());
}

// The joiner installs before it acknowledges: an install that fails tells the
// offerer, which then adds nothing to its roster and reports no completion.
TEST(EnrollExchange, AFailedInstallIsNeverAcknowledged) {
  TwoSides r;
  r.install_result = fail(ErrorKind::Io, "write keystore: disk full");
  r.start();
  ASSERT_TRUE(r.joiner_events->wait_for("sas"));
  r.gate->approve(r.offerer_events->words());
  ASSERT_TRUE(r.confirm->confirm(r.id(), r.joiner_events->words()));
  ASSERT_EQ(r.joiner.wait_for(kWait), std::future_status::ready);
  auto joined = r.joiner.get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().display(), "io error: write keystore: disk full");
  ASSERT_EQ(r.offerer.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(r.offerer.get());
  EXPECT_EQ(r.offerer_events->events().back(), "aborted error");
  std::lock_guard l(r.sunk_m);
  EXPECT_TRUE(r.sunk.empty());
}

// The offerer's wait for its user ends with the joiner's connection.
TEST(EnrollExchange, TheApprovalWaitEndsWhenTheJoinerGoes) {
  Loopback lan;
  Account acct;
  EnrollOffer offer = EnrollOffer::create(acct.device.public_key, acct.account.seed.span());
  const std::string id = encoding::to_hex(offer.enroll_id);
  auto [offerer, joiner] = lan.pair();
  auto events = std::make_shared<Recorder>();
  auto gate = std::make_shared<ApprovalGate>();
  OffererRun orun{offerer, std::make_shared<std::atomic<bool>>(false), gate, events, {}, system_clock()};
  EnrollHello hello;
  hello.enroll_id = offer.enroll_id;
  hello.eph_pub = crypto::x25519_ephemeral().public_key;
  hello.device_pub = crypto::generate_ed25519_keypair().public_key;
  auto ran = lan.io.start(run_offerer(std::move(orun), std::move(offer), hello));
  auto words = lan.io.start([](std::shared_ptr<EnrollLineWire> w) -> asio::awaitable<Result<EnrollWireMessage>> {
    co_return co_await w->recv();
  }(joiner));
  ASSERT_EQ(words.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(words.get());
  ASSERT_TRUE(events->wait_for("sas"));
  joiner->close();
  ASSERT_EQ(ran.wait_for(kWait), std::future_status::ready) << "still waiting for the user";
  auto result = ran.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Transport);
  EXPECT_EQ(result.error().message(), "enroll stream closed by peer");
  // Words approved now reach nothing: the exchange is over.
  gate->approve(events->words());
  EXPECT_EQ(events->events(), std::vector<std::string>{"sas"});
}

TEST(EnrollExchange, AHelloNamesADeviceTypeOfAtMost63Bytes) {
  const std::string k(64, 'a');
  for (const auto& [type, error] : std::vector<std::pair<std::string, std::string>>{
           {std::string(63, 't'), ""},
           {std::string(64, 't'), "enroll-hello deviceType is 64 bytes; at most 63 are taken"},
           {std::string(300'000, 't'), "enroll-hello deviceType is 300000 bytes; at most 63 are taken"}}) {
    auto hello = decode_hello(Hello{std::string(32, 'b'), k, k, k, "desk", type, k});
    if (error.empty()) {
      ASSERT_TRUE(hello) << hello.error().display();
      EXPECT_EQ(hello->device_type, type);
    } else {
      ASSERT_FALSE(hello);
      EXPECT_EQ(hello.error().kind(), ErrorKind::Protocol);
      EXPECT_EQ(hello.error().message(), error);
    }
  }
}

// A peer that writes the offer's lines itself: the joiner's words come from
// its own derivation, not from the offer.
TEST(EnrollExchange, TheJoinerRefusesWordsItDidNotDerive) {
  Loopback lan;
  Account acct;
  EnrollOffer offer = EnrollOffer::create(acct.device.public_key, acct.account.seed.span());
  auto [offerer, joiner] = lan.pair();
  auto events = std::make_shared<Recorder>();
  JoinerRun jrun{joiner, target_of(offer), "x", "desktop", events, std::make_shared<AbortSignal>(), system_clock(),
                 std::make_shared<WordsConfirmation>(), {}};
  auto joined = lan.io.start(run_joiner(std::move(jrun), JoinKeys{crypto::generate_ed25519_keypair(), crypto::x25519_ephemeral()}));
  auto script = lan.io.start([](std::shared_ptr<EnrollLineWire> w, std::string id) -> asio::awaitable<Result<EnrollWireMessage>> {
    auto hello = co_await w->recv();
    if (!hello) co_return hello;
    (void)co_await w->send(Sas{id, std::vector<std::string>(6, "zoo")});
    co_return co_await w->recv();
  }(offerer, encoding::to_hex(offer.enroll_id)));
  ASSERT_EQ(script.wait_for(kWait), std::future_status::ready);
  auto answer = script.get();
  ASSERT_TRUE(answer) << answer.error().display();
  const auto* confirm = std::get_if<Confirm>(&*answer);
  ASSERT_TRUE(confirm);
  EXPECT_FALSE(confirm->match);
  EXPECT_EQ(confirm->code_reveal, "");
  auto result = joined.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::VerificationFailed);
  EXPECT_TRUE(events->events().empty());  // no words shown
}

TEST(EnrollLineWire, ALineOfTheLimitReadsAndOneByteMoreDoesNot) {
  Loopback lan;
  auto accepted = lan.accept();
  tcp::socket raw(lan.io.context());
  raw.connect(lan.acceptor.local_endpoint());
  auto wire = std::make_shared<EnrollLineWire>(std::move(*accepted.get()));
  const std::string exact(kMaxEnrollLine, 'x');
  auto reads = lan.io.start([](std::shared_ptr<EnrollLineWire> w) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) {
      auto line = co_await w->recv_line();
      out.push_back(line ? "line " + std::to_string(line->size()) : line.error().message());
      if (!line && line.error().message() == "enroll line too long") break;
    }
    co_return out;
  }(wire));
  const std::string bytes = "\n" + exact + "\n" + "ab\r\n" + exact + "yz\n";
  asio::write(raw, asio::buffer(bytes));
  ASSERT_EQ(reads.wait_for(kWait), std::future_status::ready);
  // An empty line is a line (the decoder refuses it), CR LF ends one like LF.
  EXPECT_EQ(reads.get(), (std::vector<std::string>{"line 0", "line 262144", "line 2", "enroll line too long"}));
  auto empty = decode_message("");
  EXPECT_FALSE(empty);
}

}  // namespace
}  // namespace pn::enroll
