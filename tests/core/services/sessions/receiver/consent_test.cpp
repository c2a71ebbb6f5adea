// Consent cards: the page is told, answers wake the waiter, nobody
// answering declines after 30 minutes of virtual time, and the registry's
// cap of 256 purges answered cards first, then cards two minutes old.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "domain/crypto/encoding.hpp"
#include "services/sessions/receiver/consent.hpp"
#include "loop_driver.hpp"

namespace pn::sessions {
namespace {

using namespace std::chrono_literals;

class NearbyRecorder final : public IncomingNearbyListener {
 public:
  void on_incoming_session(IncomingNearbySession s, std::vector<FileMeta> files, ::pn::CommittedOffsets) override {
    calls.push_back("nearby " + s.session_id + " " + std::to_string(files.size()));
  }
  void on_quick_share_incoming(IncomingNearbySession s, std::vector<FileMeta>) override {
    calls.push_back("quick " + s.session_id);
  }
  std::vector<std::string> calls;
};

std::array<std::uint8_t, 16> sid_of(std::uint32_t n) {
  std::array<std::uint8_t, 16> a{};
  a[12] = static_cast<std::uint8_t>(n >> 24);
  a[13] = static_cast<std::uint8_t>(n >> 16);
  a[14] = static_cast<std::uint8_t>(n >> 8);
  a[15] = static_cast<std::uint8_t>(n);
  return a;
}

struct ConsentRig {
  boost::asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ConsentRegistry> registry = std::make_shared<ConsentRegistry>();
  std::shared_ptr<sm::PeerTransferTable> table = std::make_shared<sm::PeerTransferTable>(clock);
  std::shared_ptr<NearbyRecorder> listener = std::make_shared<NearbyRecorder>();
  std::map<std::uint32_t, std::optional<Result<bool>>> results;

  ConsentRequest request(std::uint32_t n, std::string peer = std::string(64, 'p'), bool with_peer = true) {
    ConsentRequest r;
    r.session.session_id = encoding::to_hex(sid_of(n));
    r.files.resize(2);
    r.table = table;
    if (with_peer) r.peer_name = peer;
    r.registry = registry;
    r.listener = listener;
    r.key = {peer, sid_of(n)};
    std::array<std::uint8_t, 32> k{};
    k.fill(7);
    r.session_key = crypto::SecretKey32(k);
    r.clock = clock;
    return r;
  }
  void wait(std::uint32_t n, ConsentRequest r) {
    results[n];
    boost::asio::co_spawn(ctx, await_consent(std::move(r)), [this, n](std::exception_ptr e, Result<bool> v) {
      if (e) std::rethrow_exception(e);
      results[n] = std::move(v);
    });
  }
  void poll() {
    ctx.poll();
    ctx.restart();
  }
};

TEST(Consent, AnswersWakeTheWaiterAndASecondAcceptNamesTheDecision) {
  ConsentRig rig;
  rig.wait(1, rig.request(1));
  rig.wait(2, rig.request(2));
  rig.poll();
  EXPECT_EQ(rig.listener->calls.size(), 2u);
  EXPECT_EQ(rig.listener->calls[0], "nearby " + encoding::to_hex(sid_of(1)) + " 2");
  auto card1 = *rig.registry->find_card(encoding::to_hex(sid_of(1)));
  ASSERT_TRUE(rig.registry->accept(encoding::to_hex(sid_of(1))));
  ASSERT_TRUE(rig.registry->decline(encoding::to_hex(sid_of(2))));
  rig.poll();
  ASSERT_TRUE(rig.results[1] && *rig.results[1]);
  EXPECT_FALSE(**rig.results[1]);  // accepted
  ASSERT_TRUE(rig.results[2] && *rig.results[2]);
  EXPECT_TRUE(**rig.results[2]);  // declined
  // Answered cards stay until the cap purges them; the key copy is wiped.
  const auto again = rig.registry->accept(encoding::to_hex(sid_of(1)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "nearby session " + encoding::to_hex(sid_of(1)) + " is not awaiting consent (Accepted)");
  const auto after_decline = rig.registry->accept(encoding::to_hex(sid_of(2)));
  ASSERT_FALSE(after_decline);
  EXPECT_EQ(after_decline.error().message(),
            "nearby session " + encoding::to_hex(sid_of(2)) + " is not awaiting consent (Rejected)");
  EXPECT_EQ(*card1->session_key.lock(), crypto::SecretKey32{});
  EXPECT_EQ(rig.registry->accept("zz").error().message(), "unknown nearby session zz");
}

TEST(Consent, NobodyAnsweringDeclinesAtThirtyMinutes) {
  ConsentRig rig;
  const std::string peer(64, 'p');
  auto row = sm::arm(rig.table, peer, sm::TransferRole::Receiver, encoding::to_hex(sid_of(1)),
                     sm::PeerTransferTable::State::AwaitingConsent);
  rig.wait(1, rig.request(1, peer));
  rig.wait(2, rig.request(2, std::string(64, 'q'), /*with_peer=*/false));
  test::drive_until(rig.ctx, *rig.clock, [&] { return rig.clock->monotonic_ms() >= 1'799'000; }, 1000ms, 2000);
  EXPECT_FALSE(rig.results[1]) << "still awaiting a second before the lifetime ends";
  test::drive_until(rig.ctx, *rig.clock, [&] { return rig.results[1].has_value(); }, 100ms, 20);
  ASSERT_TRUE(rig.results[1] && *rig.results[1]);
  EXPECT_TRUE(**rig.results[1]);
  // Without a peer name the card never times out; it left the registry?
  test::drive_until(rig.ctx, *rig.clock, [] { return false; }, 60'000ms, 60);
  EXPECT_FALSE(rig.results[2]);
  EXPECT_TRUE(rig.registry->find_card(encoding::to_hex(sid_of(2))));
  EXPECT_FALSE(rig.registry->find_card(encoding::to_hex(sid_of(1)))) << "the expired card left with its wait";
}

// The wall clock steps while a card is open (forwards and back): the card
// still lives exactly 30 minutes of monotonic time, its row is released
// and a late accept is refused.
TEST(Consent, TheLifetimeRunsOnTheMonotonicClockWhateverTheWallClockDoes) {
  for (const std::int64_t step : {std::int64_t{600'000}, std::int64_t{-600'000}}) {
    ConsentRig rig;
    const std::string peer(64, 'p');
    auto row = sm::arm(rig.table, peer, sm::TransferRole::Receiver, encoding::to_hex(sid_of(1)),
                       sm::PeerTransferTable::State::AwaitingConsent);
    rig.wait(1, rig.request(1, peer));
    rig.poll();
    rig.clock->set_unix_ms(rig.clock->unix_now_ms() + step);
    test::drive_until(rig.ctx, *rig.clock, [&] { return rig.clock->monotonic_ms() >= 1'799'000; }, 1000ms, 2000);
    EXPECT_FALSE(rig.results[1]) << step;
    EXPECT_EQ(rig.table->rows().size(), 1u) << step;
    test::drive_until(rig.ctx, *rig.clock, [&] { return rig.results[1].has_value(); }, 100ms, 20);
    ASSERT_TRUE(rig.results[1] && *rig.results[1]) << step;
    EXPECT_TRUE(**rig.results[1]) << step;
    EXPECT_LE(rig.clock->monotonic_ms(), 1'800'100) << step;
    EXPECT_TRUE(rig.table->rows().empty()) << step;
    const auto late = rig.registry->accept(encoding::to_hex(sid_of(1)));
    ASSERT_FALSE(late) << step;
    EXPECT_EQ(late.error().message(), "unknown nearby session " + encoding::to_hex(sid_of(1))) << step;
  }
}

// The card's timer ends before the table counts its row stale (the row was
// armed a little after the card): the card is still declined at its 30
// minutes instead of waiting on with no timer left.
TEST(Consent, ACardWhoseRowIsYoungerStillEndsAtItsThirtyMinutes) {
  ConsentRig rig;
  const std::string peer(64, 'p');
  rig.wait(1, rig.request(1, peer));
  rig.poll();
  test::drive_until(rig.ctx, *rig.clock, [] { return false; }, 1000ms, 5);
  auto row = sm::arm(rig.table, peer, sm::TransferRole::Receiver, encoding::to_hex(sid_of(1)),
                     sm::PeerTransferTable::State::AwaitingConsent);
  test::drive_until(rig.ctx, *rig.clock, [&] { return rig.results[1].has_value(); }, 1000ms, 1900);
  ASSERT_TRUE(rig.results[1] && *rig.results[1]);
  EXPECT_TRUE(**rig.results[1]);
  EXPECT_LE(rig.clock->monotonic_ms(), 1'801'000);
  const auto late = rig.registry->accept(encoding::to_hex(sid_of(1)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "unknown nearby session " + encoding::to_hex(sid_of(1)));
}

TEST(Consent, TheCapOf256PurgesDecidedThenStaleCards) {
  ConsentRig rig;
  for (std::uint32_t n = 0; n < 255; ++n) rig.wait(n, rig.request(n, std::string(64, 'p'), false));
  rig.poll();
  rig.wait(255, rig.request(255, std::string(64, 'p'), false));  // the 256th: no purge
  rig.poll();
  EXPECT_EQ(rig.registry->size(), 256u);
  for (std::uint32_t n = 0; n < 256; ++n) EXPECT_FALSE(rig.results[n]) << n;

  // Full of young awaiting cards: refused, nothing stored, the page not told.
  const std::size_t told = rig.listener->calls.size();
  rig.wait(1000, rig.request(1000, std::string(64, 'p'), false));
  rig.poll();
  ASSERT_TRUE(rig.results[1000] && !*rig.results[1000]);
  EXPECT_EQ(rig.results[1000]->error().message(), "too many in-flight Nearby consent sessions (receiver bound)");
  EXPECT_EQ(rig.listener->calls.size(), told);

  // One decided card goes first; the others stay.
  ASSERT_TRUE(rig.registry->decline(encoding::to_hex(sid_of(3))));
  rig.wait(1001, rig.request(1001, std::string(64, 'p'), false));
  rig.poll();
  EXPECT_EQ(rig.registry->size(), 256u);
  EXPECT_FALSE(rig.results[1001]);

  // Two minutes on, every card at least 120 s old is declined and removed.
  rig.clock->advance(120'000ms);
  rig.wait(1002, rig.request(1002, std::string(64, 'p'), false));
  rig.poll();
  EXPECT_EQ(rig.registry->size(), 1u);  // 1001 was made two minutes ago too; only 1002 is new
  ASSERT_TRUE(rig.results[1001] && *rig.results[1001]);
  EXPECT_TRUE(**rig.results[1001]);
  for (std::uint32_t n = 0; n < 256; ++n) {
    ASSERT_TRUE(rig.results[n]) << n;
    EXPECT_TRUE(*rig.results[n] && **rig.results[n]) << n;
  }
}

}  // namespace
}  // namespace pn::sessions
