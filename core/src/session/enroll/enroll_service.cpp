// The offer's lifecycle (listener, accept task, beacon) and discovery.
#include "session/enroll/enroll_service.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/encoding.hpp"
#include "identity/manager.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/detached.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/enroll/errors.hpp"
#include "services/enroll/held_receive.hpp"
#include "services/enroll/seen_offers.hpp"
#include "session/discovery/discovery.hpp"
#include "transports/lan/control_net.hpp"
#include "transports/lan/server/gate.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::enroll {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// One reader's outcome, kept until the accept loop gets to it. `number` is the reader's key in
// `Readers::running`, by which the loop learns whether the connection still held its place;
// `hello` carries the error when the first line was late, unreadable or meant for another offer.
struct FirstLine {
  std::uint64_t number = 0;
  std::shared_ptr<EnrollLineWire> wire;
  asio::ip::address source;
  std::string peer;
  Result<EnrollHello> hello;
};

// What the readers of first lines hand the accept loop.
struct FirstLines {
  Mutex<std::deque<FirstLine>> done{"enroll first lines lock"};
  async_runtime::Notify arrived;

  // Takes the oldest finished line, or nothing when the queue is empty, so callers can drain it in
  // a loop. The lock is held only for the move, never while a line is being handled.
  std::optional<FirstLine> pop() {
    auto d = done.lock();
    if (d->empty()) return std::nullopt;
    FirstLine f = std::move(d->front());
    d->pop_front();
    return f;
  }
};

// Races the first line against the clock, and whichever ends first cancels the other. Index 1
// means the sleep won. A hello with a foreign enroll_id becomes an error here, so the accept loop
// treats it just like a line that did not decode.
asio::awaitable<Result<EnrollHello>> read_first_line(std::shared_ptr<EnrollLineWire> wire, std::shared_ptr<Clock> clock,
                                                     Id16 enroll_id) {
  auto first = wire->recv();
  auto limit = clock->sleep_for(kFirstLineWait);
  auto raced = co_await (std::move(first) || std::move(limit));
  if (raced.index() == 1) co_return fail(PnError::protocol("no first line within 10 s"));
  auto& msg = std::get<0>(raced);
  if (!msg) co_return std::unexpected(msg.error());
  auto hello = decode_hello(*msg);
  if (hello && hello->enroll_id != enroll_id) co_return fail(PnError::protocol("enroll-hello enroll_id mismatch"));
  co_return hello;
}

// Serves the offer's one exchange. Any host on the LAN can connect, and only
// a joiner's hello for this offer may take it: every connection's first line
// is read at once beside the others (within 10 s, at most 4 connections of
// one address, 8 of its /24 and 32 in all waiting; past a share, a newcomer
// takes the place of one of that host's that has been silent for a
// moment), and the first hello whose sender is still there takes the
// offer. The others are closed then, and so is the listener.
asio::awaitable<void> accept_loop(std::shared_ptr<transports::lan::ControlListener> listener,
                                  std::shared_ptr<OfferCell> cell, OffererRun run, Id16 enroll_id) {
  const std::string id = encoding::to_hex(enroll_id);
  const auto executor = co_await asio::this_coro::executor;
  auto lines = std::make_shared<FirstLines>();
  transports::lan::GateLimits limits;
  // With `group_subnets` set, `per_source` counts a whole subnet, so the gate holds the limits of
  // 32 in all and 8 per /24. The limit of 4 for a single address is not the gate's: the loop keeps
  // it through `Readers::per_source`.
  limits.cap = kFirstLinesInAll;
  limits.per_source = kFirstLinesPerSubnet;
  limits.shed_after = kFirstLineShed;
  limits.group_subnets = true;
  transports::lan::ConnectionGate gate(std::move(limits), run.clock);
  struct Reader {
    std::shared_ptr<async_runtime::DetachedOp> op;
    std::shared_ptr<transports::lan::ConnectionSlot> slot;
    asio::ip::address source;
  };
  struct Readers {
    std::map<std::uint64_t, Reader> running;
    std::map<asio::ip::address, std::size_t> per_source;
    std::uint64_t next = 0;
    // Runs when the loop's frame goes, on a return as well as when the task is aborted, so no
    // reader outlives the loop that would take its result.
    ~Readers() {
      for (auto& [n, r] : running) r.op->cancel();
    }
    // Whether it still waited (a shed one no longer does).
    bool drop(std::uint64_t number, transports::lan::ConnectionGate& gate) {
      // Called both when a reader's line is handled and when its place is given away; the first
      // call wins and the second returns false, so a slot leaves the gate once. An address whose
      // count falls from 1 to 0 is erased, which keeps the map to addresses with waiting
      // connections.
      auto it = running.find(number);
      if (it == running.end()) return false;
      gate.leave(it->second.slot);
      if (auto s = per_source.find(it->second.source); s != per_source.end() && --s->second == 0) per_source.erase(s);
      running.erase(it);
      return true;
    }
  } readers;
  for (;;) {
    if (run.stop->load()) co_return;
    // Armed before the queue is drained. A reader that finishes after the drain but before the
    // wait below then notifies past this ticket and the wait ends at once; armed later, that line
    // would lie unseen until the slice ran out.
    const auto ticket = lines->arrived.arm();
    while (auto line = lines->pop()) {
      // A reader that already lost its place may still deliver a result, even a valid hello. It no
      // longer counts, and closing the wire here is what ends that connection.
      if (!readers.drop(line->number, gate)) {
        line->wire->close();
        continue;
      }
      if (!line->hello) {
        log::warn(log_targets::svc_enroll, {{"peer", line->peer}, {"error", line->hello.error().display()}},
                  "an enrollment connection did not open with a hello for this offer — closed, the offer still waits");
        line->wire->close();
        continue;
      }
      // Its hello may have waited while the joiner gave up and closed.
      if (line->wire->peer_gone()) {
        log::warn(log_targets::svc_enroll, {{"peer", line->peer}},
                  "an enrollment joiner left before its words were shown — closed, the offer still waits");
        line->wire->close();
        continue;
      }
      // Taking the offer out under the cell's lock lets just one exchange have it. The cell can be
      // shared with a BLE offer, so it may already be empty; the loop then ends without reporting
      // a failure.
      std::optional<EnrollOffer> offer = std::exchange(*cell->lock(), std::nullopt);
      if (!offer) {
        line->wire->close();
        co_return;
      }
      // One connection is served: the others and the listener go now, not
      // after the exchange (the user's approval can take minutes).
      for (auto& [n, r] : readers.running) r.op->cancel();
      readers.running.clear();
      while (auto other = lines->pop()) other->wire->close();
      listener.reset();
      run.wire = line->wire;
      auto ran = co_await run_offerer(run, std::move(*offer), std::move(*line->hello));
      if (!ran) run.listener->on_enrollment_failed(id, ran.error());
      line->wire->close();
      co_return;
    }
    // Waits for a connection, a finished first line or the end of the slice. The last two both
    // give index 1 and go back to the top, so the stop flag is looked at again at least once per
    // slice while nothing connects.
    auto ready = listener->wait_acceptable();
    auto heard = wait_for_any({{&lines->arrived, ticket}}, *run.clock, run.clock->monotonic_ms() + kAcceptSlice.count());
    auto waited = co_await (std::move(ready) || std::move(heard));
    if (waited.index() == 1) continue;
    if (auto ec = std::get<0>(waited)) {
      run.listener->on_enrollment_failed(id, PnError::transport("enroll accept: " + ec.message()));
      co_return;
    }
    auto accepted = listener->try_accept();
    if (!accepted) {
      run.listener->on_enrollment_failed(id, PnError::transport("enroll accept: " + accepted.error().message()));
      co_return;
    }
    // Readiness does not promise a connection: an empty result is no error, just another round.
    if (!*accepted) continue;
    auto [socket, from] = std::move(**accepted);
    const std::string peer = transports::lan::addr_text(from);
    const asio::ip::address source = from.address();
    // Looked up with `contains` so that a refused address leaves no zero entry behind. With 3
    // waiting the gate is asked for a slot; with 4 the slot stays null and the socket is closed.
    // The count is raised only after the gate agreed, since entering may first run another
    // connection's closer and lower it.
    const std::size_t waiting = readers.per_source.contains(source) ? readers.per_source[source] : 0;
    std::shared_ptr<transports::lan::ConnectionSlot> slot;
    if (waiting < kFirstLinesPerSource) slot = gate.try_enter(source);
    if (!slot) {
      log::warn(log_targets::svc_enroll,
                {{"peer", peer},
                 {"from_address", std::to_string(waiting)},
                 {"in_all", std::to_string(readers.running.size())}},
                "refused an enrollment connection: too many connections wait for their first line");
      boost::system::error_code ec;
      socket.close(ec);
      continue;
    }
    ++readers.per_source[source];
    const std::uint64_t number = readers.next++;
    auto wire = std::make_shared<EnrollLineWire>(std::move(socket));
    auto op = async_runtime::spawn_detached(executor, read_first_line(wire, run.clock, enroll_id),
                                            [lines, number, wire, source, peer](Result<EnrollHello> hello) {
                                              // Pushed before notifying, so the woken loop finds
                                              // the line. The callback shares ownership of `lines`
                                              // and the wire and touches neither `readers` nor
                                              // `gate`, so it may run after the loop has ended.
                                              lines->done.lock()->push_back(
                                                  FirstLine{number, wire, source, peer, std::move(hello)});
                                              lines->arrived.notify_all();
                                            });
    // A newcomer taking its place ends its reader, whose end closes it.
    slot->set_closer([&readers, &gate, number, peer] {
      log::info(log_targets::svc_enroll, {{"peer", peer}},
                "a silent enrollment connection gave its place to a newcomer");
      // Cancelled before `drop`, which erases the entry holding the operation.
      if (auto it = readers.running.find(number); it != readers.running.end()) it->second.op->cancel();
      readers.drop(number, gate);
    });
    // The reader may finish before this line runs, but its result only waits in the queue. The
    // loop pops it on a later round, when the entry exists.
    readers.running[number] = Reader{std::move(op), std::move(slot), source};
  }
}

}  // namespace

// Asks the task to end but does not wait for it, unlike `stop`. After a `stop` the handle is
// already taken and nothing is left to abort.
EnrollEngineService::~EnrollEngineService() {
  stop_flag->store(true);
  std::optional<JoinHandle<void>> task = std::exchange(*task_.lock(), std::nullopt);
  if (task) task->abort();
}

void EnrollEngineService::stop() {
  stop_flag->store(true);
  std::optional<JoinHandle<void>> task = std::exchange(*task_.lock(), std::nullopt);
  if (!task) return;
  task->abort();
  // Waiting here means the accept task has ended when `stop` returns. On a runtime thread the wait
  // is skipped, because blocking it could hold up the very task being waited for.
  if (!async_runtime::detail::in_runtime_context()) (void)task->wait();
}

EnrollService::EnrollService(EnrollParts parts) : parts_(std::move(parts)) {}

// Refusals for missing material or size come before anything is touched, so a running offer
// survives them. From then on the old offer is gone, even if the bind fails. The new one is
// published in `live_` last, once its task and beacon are set up.
Result<std::shared_ptr<EnrollEngineService>> EnrollService::start_offer(const asio::ip::address& advertised,
                                                                        std::shared_ptr<EnrollmentListener> listener) {
  auto material = offer_material();
  if (!material) return std::unexpected(material.error());
  // What the envelope cannot carry is refused now, not after the joiner proved its code.
  if (material->roster.size() > kMaxRoster)
    return fail(PnError::invalid_argument(fmt::format(
        "this account has {} devices; an enrollment carries at most {}", material->roster.size(), kMaxRoster)));
  if (material->profile.size() > kMaxProfile)
    return fail(PnError::invalid_argument(fmt::format("this account has {} profile fields; an enrollment carries at most {}",
                                                      material->profile.size(), kMaxProfile)));
  // Stopped before the bind below, because both listeners use the same port.
  if (auto old = std::exchange(*live_.lock(), nullptr)) old->stop();

  EnrollOffer offer = EnrollOffer::create(material->device_pub, material->seed);
  offer.roster = std::move(material->roster);
  offer.profile = std::move(material->profile);

  SafeRuntime& runtime = *parts_.runtime;
  const asio::ip::tcp::endpoint bind_at(asio::ip::address_v4::any(), kEnrollPort);
  auto bound = transports::lan::ControlNet{}.bind_listener(runtime.executor(), bind_at);
  Result<asio::ip::tcp::endpoint> local = bound ? (*bound)->local_addr() : Result<asio::ip::tcp::endpoint>(std::unexpected(bound.error()));
  if (!local) {
    log::warn(log_targets::svc_enroll, {{"port", std::to_string(kEnrollPort)}, {"err", local.error().display()}},
              "enrollment offer listener bind failed");
    // Nothing may go on announcing an offer that is gone.
    if (auto old = std::exchange(*beacon_.lock(), nullptr)) old->stop();
    return fail(port_in_use(kEnrollPort));
  }

  auto svc = std::make_shared<EnrollEngineService>();
  svc->enroll_id = offer.enroll_id;
  svc->code_text = offer.code_text;
  // The listener is bound to the wildcard address, which a joiner cannot dial, so the text pairs
  // the caller's `advertised` address with the port really bound. It must be built before the
  // offer is moved into the cell.
  svc->qr_text = EnrollQrPayload{offer.enroll_id, asio::ip::tcp::endpoint(advertised, local->port()),
                                 offer.eph.public_key, offer.device_pub}
                     .text();
  svc->cell = std::make_shared<OfferCell>("offer cell lock", std::move(offer));
  // The wire is null for now; the accept loop fills it in once a hello has won the offer.
  OffererRun run{nullptr, svc->stop_flag, svc->gate, std::move(listener), material->sink, parts_.clock,
                 offer_refresh(), joined_check()};
  svc->set_task(runtime.spawn(accept_loop(std::move(*bound), svc->cell, std::move(run), svc->enroll_id)));

  std::shared_ptr<EnrollBeaconTask> announcer;
  // Failing to open the socket does not fail the offer: it is just not announced, and its QR text
  // still leads a joiner to the listener.
  if (auto socket = parts_.sockets->open_socket(kEnrollPort)) {
    std::vector<std::vector<std::uint8_t>> payloads{std::vector<std::uint8_t>(svc->qr_text.begin(), svc->qr_text.end())};
    // The device's name beside the offer, for the joiner's list.
    if (auto cert = parts_.identity->self_cert())
      if (auto body = CertBody::from_cbor(cert->body); body && !body->name.empty()) {
        const std::string named = name_beacon(svc->enroll_id, body->name);
        payloads.emplace_back(named.begin(), named.end());
      }
    announcer = EnrollBeaconTask::announce(runtime, parts_.clock, std::move(*socket), std::move(payloads));
  }
  // Without a socket the old announcer would go on naming the old offer: it ends too.
  if (auto old = std::exchange(*beacon_.lock(), std::move(announcer))) old->stop();

  // Normally null, as the old offer was taken out above. If another start published one in
  // between, this reference to it is released at return, outside the lock.
  std::shared_ptr<EnrollEngineService> displaced = std::exchange(*live_.lock(), svc);
  return svc;
}

void EnrollService::stop_offer() {
  if (auto old = std::exchange(*live_.lock(), nullptr)) {
    // A BLE offer made from this one stops with it.
    if (auto ble = ble_offer(); ble && ble->offer == old->cell) {
      // The flag is set before the wake, so whoever waits for approval sees the stop when it
      // resumes.
      ble->stop->store(true);
      ble->approval->wake();
    }
    old->stop();
  }
  if (auto old = std::exchange(*beacon_.lock(), nullptr)) old->stop();
}

Result<std::shared_ptr<EnrollEngineService>> EnrollService::live_offer() {
  auto live = *live_.lock();
  if (!live) return fail(enroll_pn(EnrollErrorKind::InvalidInput, "no active enrollment offer"));
  return live;
}

// Hands the user's words to the gate that the running exchange was given. Success means only that
// an offer with this id was live and six words were passed on, not that they match. The id is
// compared as text, so it must be spelled as `to_hex` writes it.
Status EnrollService::approve_joiner(const std::string& enroll_id, const std::vector<std::string>& words) {
  auto live = live_offer();
  if (!live) return std::unexpected(live.error());
  if (encoding::to_hex((*live)->enroll_id) != enroll_id)
    return fail(enroll_pn(EnrollErrorKind::InvalidInput, "enroll_id does not match offer"));
  if (words.size() != 6) return fail(enroll_pn(EnrollErrorKind::InvalidInput, "SAS must be 6 words"));
  (*live)->gate->approve(words);
  return {};
}

// The socket is opened first, so a failure leaves an earlier listener running. On success the new
// task is already listening when the old one is stopped, and both write to the same `seen_`.
Status EnrollService::start_discovery() {
  auto socket = parts_.sockets->open_socket(kEnrollPort);
  if (!socket) return std::unexpected(socket.error());
  auto task = EnrollBeaconTask::listen(*parts_.runtime, parts_.clock, std::move(*socket), seen_, sink_);
  if (auto old = std::exchange(*listen_.lock(), std::move(task))) old->stop();
  return {};
}

void EnrollService::stop_discovery() {
  if (auto old = std::exchange(*listen_.lock(), nullptr)) old->stop();
}

void EnrollService::set_offer_seen_sink(std::shared_ptr<EnrollOfferSeenListener> sink) {
  // The old sink is moved to a local so that its destructor, if this was the last reference, runs
  // after the lock is released.
  std::shared_ptr<EnrollOfferSeenListener> old = std::exchange(*sink_->lock(), std::move(sink));
}

void EnrollService::set_invite_listener(std::shared_ptr<EnrollmentListener> listener) {
  std::shared_ptr<EnrollmentListener> old = std::exchange(*invite_listener_.lock(), std::move(listener));
}

// `stop_offer` and `stop_discovery` empty their slots as they stop things, so repeating them finds
// null and does nothing.
void EnrollService::shutdown() {
  stop_ble_offer();
  stop_offer();
  stop_discovery();
  cancel_join();
}

}  // namespace pn::enroll
