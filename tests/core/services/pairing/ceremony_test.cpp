// Two pairing services, one ceremony over a loopback TCP connection: the
// receiver serves the accepted connection, the sender runs its session on
// the dialled one, both through the real line wire and pump.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "core/services/pairing/pairing_fixtures.hpp"
#include "core/transports/lan/io_thread.hpp"
#include "services/pairing/live/confirm_cancel.hpp"
#include "services/pairing/live/receiver.hpp"
#include "services/pairing/live/sender.hpp"
#include "services/pairing/pairing_service.hpp"

namespace pn::pairing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
// Bounds waits on futures in real time, also where the services run on a manual clock. A wait
// returns as soon as the future is ready, so the full length is spent only when something hangs.
constexpr auto kWait = 20s;

struct AlwaysVisible final : PairingVisibility {
  bool discoverable() override { return true; }
};

// Hands out a copy of the same identity at each call. Tests also read the member directly, to work
// out the device id that the other side should have stored.
struct FixedIdentity final : LocalIdentitySource {
  explicit FixedIdentity(LocalIdentity me) : me(std::move(me)) {}
  std::optional<LocalIdentity> local_identity() override { return me; }
  LocalIdentity me;
};

// One device's end of a ceremony: its service, a recorder for its events and its identity. The
// seed and name tell two devices apart, while the clock may be shared so that one advance moves
// both.
struct Side {
  explicit Side(std::shared_ptr<Clock> clock, std::uint8_t seed, std::string name)
      : svc(std::make_shared<PairingService>(clock, nullptr)),
        events(std::make_shared<test::RecordingPairingListener>()),
        identity(std::make_shared<FixedIdentity>(test::device(seed, std::move(name)))) {
    // Set before any ceremony can start, so that the recorder misses no event.
    svc->set_listener(events);
    svc->set_visibility(std::make_shared<AlwaysVisible>());
  }
  // Gives an engine the same listener, clock and comparison counter as the service. The counter
  // goes in by address, so the service has to stay alive while these deps are in use.
  EngineDeps deps() { return EngineDeps{events, svc->clock(), &svc->sas_counter()}; }
  std::shared_ptr<PairingService> svc;
  std::shared_ptr<test::RecordingPairingListener> events;
  std::shared_ptr<FixedIdentity> identity;
};

// Waits (bounded) until the listener saw a call beginning with `prefix`.
bool eventually(test::RecordingPairingListener& l, std::string_view prefix) {
  // Two thousand tries 10 ms apart give about 20 seconds of real time, whatever a manual clock
  // says.
  for (int i = 0; i < 2000; ++i) {
    if (l.saw(prefix)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Both devices and the loopback acceptor, run by one io thread. The order of members matters: io
// comes before the acceptor that is built on its context, and is destroyed after it.
struct Lan {
  explicit Lan(std::shared_ptr<Clock> clock) : sender(clock, 1, "sender"), receiver(clock, 2, "receiver") {}
  ::pn::test::IoThread io;
  Side sender, receiver;
  // Port 0 lets the system pick a free port, which the dialling side reads back from the acceptor.
  // It listens from construction, so a connection made before the accept is posted simply waits.
  tcp::acceptor acceptor{io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

  // The receiver serves one connection; the sender runs `session` on it.
  std::pair<std::future<Status>, std::future<PumpOutcome>> start(SendingSession session) {
    // The lambda takes the Lan as a parameter instead of capturing it. Parameters are kept in the
    // coroutine's frame, while captures would live in the lambda object, which is gone at the end
    // of this statement. The pointer does not keep the Lan alive, so tests wait for both futures
    // before they end.
    auto served = io.start([](Lan* lan) -> asio::awaitable<Status> {
      // The tuple form returns a failure as a value, so it can become a Status instead of an
      // exception thrown inside the coroutine.
      auto [ec, socket] = co_await lan->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(PnError::transport(ec.message()));
      // Read before the call below, because the socket is moved away there and argument order is
      // not fixed.
      auto peer = socket.remote_endpoint();
      co_return co_await serve_lan_connection(lan->receiver.svc, lan->receiver.identity, std::move(socket), peer);
    }(this));
    auto ran = io.start([](Lan* lan, SendingSession s) -> asio::awaitable<PumpOutcome> {
      tcp::socket socket(lan->io.context());
      const auto target = lan->acceptor.local_endpoint();
      auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(PnError::transport(ec.message()));
      co_return co_await run_on_tcp(lan->sender.svc, std::move(s), std::move(socket), target);
    }(this, std::move(session)));
    return {std::move(served), std::move(ran)};
  }
};

TEST(PairingCeremony, SasPairingOverTcpGivesBothSidesTheSameKey) {
  Lan lan(system_clock());
  auto session = new_session(PairingMode::Sas, lan.sender.identity->me, lan.sender.deps());
  // Copied now, since the session is moved into the coroutine on the next line.
  const auto id = session.pairing_id;
  auto [served, ran] = lan.start(std::move(session));
  // Both sides must have shown their words before they can be compared; the two events arrive
  // independently.
  ASSERT_TRUE(eventually(*lan.sender.events, "sas"));
  ASSERT_TRUE(eventually(*lan.receiver.events, "sas"));
  const auto words = lan.sender.events->last_words();
  ASSERT_EQ(words, lan.receiver.events->last_words());

  // The receiver confirms first and must then report that it is waiting, which shows that one
  // answer does not finish the ceremony.
  ASSERT_TRUE(confirm_pairing(*lan.receiver.svc, id, words));
  ASSERT_TRUE(eventually(*lan.receiver.events, "waiting"));
  ASSERT_TRUE(confirm_pairing(*lan.sender.svc, id, words));

  // Waiting with a bound before get() turns a stuck pump into a failed assertion instead of a
  // hanging run.
  ASSERT_EQ(ran.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  auto outcome = ran.get();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(served.get());
  const auto receiver_id = device_id_of(lan.receiver.identity->me.device_pub);
  const auto sender_id = device_id_of(lan.sender.identity->me.device_pub);
  EXPECT_EQ(*outcome, receiver_id);
  ASSERT_TRUE(eventually(*lan.receiver.events, "verified"));
  // Each service is asked for the record of the other device, so equal keys here mean that both
  // ends derived the same secret.
  auto a = lan.sender.svc->record_for_peer(receiver_id);
  auto b = lan.receiver.svc->record_for_peer(sender_id);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pairing_key, b->pairing_key);
  // The stored address has port 53318 and not the loopback port that was dialled, so the record
  // does not simply keep the connection's endpoint.
  EXPECT_EQ(lan.sender.svc->peer_addr(receiver_id)->port(), 53318);
  EXPECT_TRUE(lan.sender.svc->ceremonies().empty());
  EXPECT_TRUE(lan.receiver.svc->ceremonies().empty());
}

TEST(PairingCeremony, ARejectedComparisonFailsBothSidesAndKeepsNoRecord) {
  Lan lan(system_clock());
  auto session = new_session(PairingMode::Sas, lan.sender.identity->me, lan.sender.deps());
  const auto id = session.pairing_id;
  auto [served, ran] = lan.start(std::move(session));
  ASSERT_TRUE(eventually(*lan.receiver.events, "sas"));
  // Six words that differ from the ones shown. Only the receiver answers; the sender has to learn
  // of the mismatch from the abort line.
  ASSERT_TRUE(confirm_pairing(*lan.receiver.svc, id, std::vector<std::string>(6, "abandon")));
  ASSERT_EQ(ran.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  auto outcome = ran.get();
  ASSERT_TRUE(outcome) << outcome.error().display();
  // Two layers are checked: the pump itself ended without an error, but the optional inside holds
  // no peer id.
  EXPECT_FALSE(*outcome);  // ended without a record
  // Events carry the first four characters of the pairing id. The side that found the mismatch
  // reports it as its own, the other one as a peer abort.
  EXPECT_TRUE(lan.receiver.events->saw("failed " + id.substr(0, 4) + " VerificationFailed: nearby pairing: SAS mismatch"));
  EXPECT_TRUE(lan.sender.events->saw("failed " + id.substr(0, 4) +
                                     " VerificationFailed: nearby pairing peer abort: sas-mismatch"));
  EXPECT_TRUE(lan.sender.svc->record_peer_ids().empty());
  EXPECT_TRUE(lan.receiver.svc->record_peer_ids().empty());
}

TEST(PairingCeremony, ASilentPeerEndsTheCeremonyAfterThirtySeconds) {
  auto clock = std::make_shared<ManualClock>();
  ::pn::test::IoThread io;
  // There is no second service here, as a bare acceptor plays the peer that stays silent.
  Side sender(clock, 1, "sender");
  tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto session = new_session(PairingMode::Sas, sender.identity->me, sender.deps());
  const auto id = session.pairing_id;
  auto ran = io.start([](Side* s, SendingSession ss, tcp::endpoint target) -> asio::awaitable<PumpOutcome> {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(PnError::transport(ec.message()));
    co_return co_await run_on_tcp(s->svc, std::move(ss), std::move(socket), target);
  }(&sender, std::move(session), acceptor.local_endpoint()));
  // Blocks until the sender has connected. The socket must stay in scope to the end, because
  // closing it would look like a finished stream and not like silence.
  tcp::socket silent = acceptor.accept();  // reads nothing, answers nothing
  // The clock may move only once the pump sleeps on it; an advance made earlier would pass before
  // there was a sleeper to wake.
  clock->wait_for_sleepers(1);
  clock->advance(150ms);  // the first quiet slice arms the line deadline
  clock->wait_for_sleepers(1);
  // The deadline was armed at 150 ms and so falls at 30,150 ms. This step brings the clock to
  // 30,149 ms, one short of it.
  clock->advance(29'999ms);
  clock->wait_for_sleepers(1);
  // These 50 ms are real time, giving a pump that ends too early the chance to show it.
  ASSERT_EQ(ran.wait_for(50ms), std::future_status::timeout);
  // Another quiet slice has to elapse before the pump looks at its deadline again; at 30,299 ms it
  // is past.
  clock->advance(150ms);
  ASSERT_EQ(ran.wait_for(kWait), std::future_status::ready);
  auto outcome = ran.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), PnError::transport("nearby pairing: the peer sent no further line within 30s"));
  EXPECT_TRUE(sender.events->saw("failed " + id.substr(0, 4) + " Transport"));
  EXPECT_TRUE(sender.svc->ceremonies().empty());
}

TEST(PairingCeremony, AParkedComparisonIsBounded) {
  auto clock = std::make_shared<ManualClock>();
  Lan lan(clock);
  auto session = new_session(PairingMode::Sas, lan.sender.identity->me, lan.sender.deps());
  auto [served, ran] = lan.start(std::move(session));
  ASSERT_TRUE(eventually(*lan.sender.events, "sas"));
  ASSERT_TRUE(eventually(*lan.receiver.events, "sas"));
  // Two sleepers, because the pumps of both devices wait on this one clock.
  clock->wait_for_sleepers(2);
  clock->advance(150ms);  // both pumps arm their compare deadline
  clock->wait_for_sleepers(2);
  // This jump also passes the shorter limit for an unanswered inbound compare, so the receiver may
  // time out first and abort the sender.
  clock->advance(std::chrono::milliseconds(kCompareLimitMs));
  ASSERT_EQ(ran.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  // Each side ends on its own deadline (or on the other's "timeout" abort).
  auto outcome = ran.get();
  // Either ending is accepted: an error must carry the sender's own time limit, while an abort
  // from the peer ends the pump with a value.
  if (!outcome) {
    EXPECT_EQ(outcome.error().message(), "nearby pairing: the words were not compared within 10m");
  }
  EXPECT_TRUE(lan.sender.events->saw("failed"));
  EXPECT_TRUE(lan.receiver.events->saw("failed"));
  EXPECT_TRUE(lan.sender.svc->ceremonies().empty());
  EXPECT_TRUE(lan.receiver.svc->ceremonies().empty());
}

// A ceremony a peer opened cannot hold this user's compare for the whole
// limit while nobody here answers it.
TEST(PairingCeremony, AnUnansweredInboundComparisonEndsSooner) {
  auto clock = std::make_shared<ManualClock>();
  Lan lan(clock);
  auto session = new_session(PairingMode::Sas, lan.sender.identity->me, lan.sender.deps());
  auto [served, ran] = lan.start(std::move(session));
  ASSERT_TRUE(eventually(*lan.sender.events, "sas"));
  ASSERT_TRUE(eventually(*lan.receiver.events, "sas"));
  clock->wait_for_sleepers(2);
  clock->advance(150ms);  // both pumps arm their compare deadlines
  clock->wait_for_sleepers(2);
  // Stops one second short of the limit, so the receiver must still be running at the next check.
  clock->advance(std::chrono::milliseconds(kUnansweredCompareLimitMs - 1000));
  clock->wait_for_sleepers(2);
  ASSERT_EQ(served.wait_for(50ms), std::future_status::timeout);
  // The missing 1,000 ms plus a slice of 150 ms, so that the pump wakes and finds its deadline
  // passed.
  clock->advance(1150ms);
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  // Only the receiver's limit has passed. The sender opened this ceremony and has the limit of ten
  // minutes, so its end below has to come from the peer.
  auto outcome = served.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "nearby pairing: the words were not compared within 2m");
  // The peer hears the "timeout" abort and ends as well.
  ASSERT_EQ(ran.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(lan.receiver.svc->ceremonies().empty());
}

TEST(PairingCeremony, CancelEndsTheCeremonyAndTellsThePeer) {
  Lan lan(system_clock());
  auto session = new_session(PairingMode::Sas, lan.sender.identity->me, lan.sender.deps());
  const auto id = session.pairing_id;
  auto [served, ran] = lan.start(std::move(session));
  // Cancelling only after the receiver shows its words makes sure that there is a ceremony on both
  // sides to end.
  ASSERT_TRUE(eventually(*lan.receiver.events, "sas"));
  cancel_pairing(*lan.sender.svc, id);
  cancel_pairing(*lan.sender.svc, std::string(32, '0'));  // unknown: nothing
  ASSERT_EQ(ran.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(lan.sender.events->saw("failed " + id.substr(0, 4) + " Cancelled"));
  // The cancel travels as an abort line and is reported as Cancelled there too, not as a failed
  // verification.
  EXPECT_TRUE(eventually(*lan.receiver.events, "failed " + id.substr(0, 4) + " Cancelled"));
}

// A ceremony cancelled here keeps its place until its wire closes; its
// device may open the next one at once, while a live one still blocks it.
TEST(PairingReceiver, AnEndedCeremonyStillOnItsWireDoesNotBlockItsDevice) {
  auto clock = std::make_shared<ManualClock>();  // held still: no pump ends by a quiet slice
  ::pn::test::IoThread io;
  Side sender(clock, 1, "sender"), receiver(clock, 2, "receiver");
  tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto target = acceptor.local_endpoint();
  // Each call accepts a single connection, so every connection made below needs its own serve().
  auto serve = [&] {
    return io.start([](tcp::acceptor* a, Side* r) -> asio::awaitable<Status> {
      auto [ec, socket] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(PnError::transport(ec.message()));
      auto peer = socket.remote_endpoint();
      co_return co_await serve_lan_connection(r->svc, r->identity, std::move(socket), peer);
    }(&acceptor, &receiver));
  };
  auto dial = [&](SendingSession session) {
    return io.start([](Side* s, SendingSession ss, tcp::endpoint t) -> asio::awaitable<PumpOutcome> {
      tcp::socket socket(co_await asio::this_coro::executor);
      auto [ec] = co_await socket.async_connect(t, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(PnError::transport(ec.message()));
      co_return co_await run_on_tcp(s->svc, std::move(ss), std::move(socket), t);
    }(&sender, std::move(session), target));
  };

  // The first ceremony's peer sends its hello and then keeps the wire open.
  auto served_first = serve();
  // This peer is driven by hand: the engine only supplies a valid hello, and no pump runs for it,
  // so nothing on its side reacts to the cancel.
  auto first = PairingEngine::sender(PairingMode::Sas, sender.identity->me, sender.deps());
  const auto first_id = first.pairing_id_text();
  auto hello = encode_pairing_line(first.hello());
  ASSERT_TRUE(hello);
  tcp::socket held(io.context());
  held.connect(target);
  // The encoded line has no line end of its own; the newline added here is what completes it for
  // the reader. The joined string is a temporary, which is fine because this write returns only
  // when it is done.
  asio::write(held, asio::buffer(*hello + "\n"));
  // The hello is read on the io thread, so poll until the ceremony is registered; cancelling
  // before that would hit an unknown id.
  for (int i = 0; i < 2000 && receiver.svc->ceremonies().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(receiver.svc->ceremonies().size(), 1u);
  cancel_pairing(*receiver.svc, first_id);
  ASSERT_TRUE(receiver.events->saw("failed " + first_id.substr(0, 4) + " Cancelled"));
  ASSERT_EQ(receiver.svc->ceremonies().size(), 1u);  // still on its wire

  auto again = new_session(PairingMode::Sas, sender.identity->me, sender.deps());
  const auto again_id = again.pairing_id;
  auto served_again = serve();
  auto ran_again = dial(std::move(again));
  // Words for the new id prove that its hello was accepted while the cancelled ceremony was still
  // listed.
  EXPECT_TRUE(eventually(*receiver.events, "sas " + again_id.substr(0, 4)));

  // The retry is live: the same device is turned away now.
  auto served_third = serve();
  // The same device as before, but now its earlier ceremony is live, which is what makes the
  // receiver refuse.
  auto ran_third = dial(new_session(PairingMode::Sas, sender.identity->me, sender.deps()));
  ASSERT_EQ(served_third.wait_for(kWait), std::future_status::ready);
  auto third = served_third.get();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "nearby pairing: too many concurrent pairings");
  ASSERT_EQ(ran_third.wait_for(kWait), std::future_status::ready);

  // The clock never moves, so each ceremony has to be ended by an event: the cancel stops the live
  // one on both sides, and closing the held socket lets the first one go.
  cancel_pairing(*sender.svc, again_id);
  held.close();
  ASSERT_EQ(served_first.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(served_again.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(ran_again.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(receiver.svc->ceremonies().empty());
}

TEST(PairingReceiver, WithVisibilityOffAHelloIsDroppedUnread) {
  Lan lan(system_clock());
  // Takes away the visibility that Side installed, before any connection is made.
  lan.receiver.svc->set_visibility(nullptr);
  auto session = new_session(PairingMode::Sas, lan.sender.identity->me, lan.sender.deps());
  auto [served, ran] = lan.start(std::move(session));
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  // Dropping the hello counts as a normal end for the receiver. The sender just sees the stream
  // close, without an abort line that would tell it why.
  EXPECT_TRUE(served.get());
  ASSERT_EQ(ran.wait_for(kWait), std::future_status::ready);
  auto outcome = ran.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "nearby-pair stream closed by peer");
  EXPECT_TRUE(lan.receiver.events->calls().empty());
}

TEST(PairingReceiver, AQrHelloNeedsTheArmedEngine) {
  Lan lan(system_clock());
  // Makes the link and its engine but does not put the engine into the service; that is a separate
  // step below, which is why the first hello is refused.
  auto armed = arm_offer(lan.receiver.identity->me, lan.receiver.deps());
  EXPECT_TRUE(armed.link.starts_with("pn-nearby://v1/pair?dk="));
  const auto nonce = armed.engine->lock()->nonce();
  auto session = new_session(PairingMode::Qr, lan.sender.identity->me, lan.sender.deps());
  // Gives the sender what the link would have told it: the receiver's device key, its TLS
  // fingerprint and the nonce. This has to happen before the session is moved into start().
  session.engine->lock()->stage_expected(lan.receiver.identity->me.device_pub, lan.receiver.identity->me.tls_fp, nonce);
  // Nothing armed yet: refused.
  auto [served, ran] = lan.start(std::move(session));
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  auto refused = served.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "nearby pairing: QR hello with no armed receiver");
  ASSERT_EQ(ran.wait_for(kWait), std::future_status::ready);

  *lan.receiver.svc->armed.lock() = armed.engine;
  // The refused session was moved away and is spent, so a new one is needed; the nonce stays the
  // same because the armed engine does.
  auto again = new_session(PairingMode::Qr, lan.sender.identity->me, lan.sender.deps());
  again.engine->lock()->stage_expected(lan.receiver.identity->me.device_pub, lan.receiver.identity->me.tls_fp, nonce);
  auto [served2, ran2] = lan.start(std::move(again));
  // Nobody confirms any words here: in this mode the staged values take the place of the
  // comparison.
  ASSERT_EQ(ran2.wait_for(kWait), std::future_status::ready);
  auto outcome = ran2.get();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, device_id_of(lan.receiver.identity->me.device_pub));
  ASSERT_EQ(served2.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(*lan.receiver.svc->armed.lock());  // a shown link serves one hello
}

}  // namespace
}  // namespace pn::pairing
