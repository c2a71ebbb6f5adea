/*
 * Keeps two devices agreed on whether they are paired, through heartbeat checks and their acks,
 * unpair notices, and unknown-peer answers. Received carriers are decoded and judged against the
 * stored pairing key, and an unpair message takes effect only once its proof verifies. A local
 * unpair removes the record, then queues a notice that goes out over the LAN in rounds and, where
 * a proven link exists, over BLE. Delivery state sits in one locked map, and the delivery
 * coroutines hold the engine weakly so that a waiting run does not keep it alive.
 */
#include "session/pair_state/pair_state_engine.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include <fmt/format.h>

#include "obs/log/log.hpp"
#include "platform/async_runtime/notify.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "services/pair_state/carrier.hpp"
#include "transports/lan/server/gate.hpp"

namespace pn::pair_state {

namespace {

constexpr std::string_view kPairStateTarget = "pn::svc::pair_state";
constexpr std::string_view kPairingTarget = "pn::svc::pairing";
constexpr std::string_view kUnpairTarget = "pn::svc::unpair";

// An id shorter than 16 characters comes back whole.
std::string head16(const std::string& id) { return id.substr(0, 16); }

void diag(const std::string& line) {
  const std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
}

// The background sends start after their spawn returns, when the engine may
// be gone: they take it weakly and what else they need up front.
asio::awaitable<void> flush_to_peer(std::weak_ptr<PairStateEngine> weak, std::string peer,
                                    ControlTransportHandle wire) {
  auto self = weak.lock();
  if (!self) co_return;
  auto flush = self->tables().flush_to(std::move(peer), std::move(wire));
  co_await std::move(flush);
}

}  // namespace

// The clock is shared: `clock_` takes a copy and the tables take the original by move, so `clock_`
// has to be initialised before `tables_`.
PairStateEngine::PairStateEngine(std::shared_ptr<PairStateContext> context, peers::PeerViews peers,
                                 std::shared_ptr<Clock> clock, std::shared_ptr<StorageBackend> storage)
    : context_(std::move(context)),
      relations_(std::move(peers.relations)),
      keys_(std::move(peers.keys)),
      addresses_(std::move(peers.addresses)),
      clock_(clock),
      tables_(std::make_shared<PairStateService>(std::move(clock), std::move(storage))) {}

void PairStateEngine::start() {
  stopped_.store(false);
  tables_->start();
}

// Only raises the flag; nothing is cancelled or awaited here. A delivery run notices it at its
// next round or its next 500 ms sleep step.
void PairStateEngine::async_stop() { stopped_.store(true); }

void PairStateEngine::spawn(asio::awaitable<void> task) {
  // A task refused here is destroyed without having run.
  if (stopped_.load()) return;
  context_->spawn(std::move(task));
}

// Busy wins over Exempt: the transfer test comes first and also applies the event to the peer's
// transfer row, so it runs for this account's own devices too. A caller may tell the peer or
// downgrade it on the strength of this gate only on Proceed.
PairStateEngine::Gate PairStateEngine::peer_gate(const std::string& peer, const sm::PeerTransferEvent& event) {
  if (context_->transfer_busy(peer, event)) return Gate::Busy;
  return relations_->check_own_device(peer) ? Gate::Exempt : Gate::Proceed;
}

// ---- received lines and heartbeats ------------------------------------------------------

asio::awaitable<void> PairStateEngine::handle_line(PairStateLine line) {
  // The result serves only as a test, so that a malformed carrier is logged with its error;
  // handle_carrier decodes the payload itself.
  auto carrier = read_carrier(line.carrier.payload);
  if (!carrier) {
    diag(fmt::format(fmt::runtime(kMalformedPairStateLine), line.conn_label));
    log::debug(kPairingTarget, {{"conn", line.conn_label}, {"error", carrier.error().display()}},
               "dropped a malformed pair-state carrier");
    co_return;
  }
  // Only a pair-check yields a reply; an ack or an unpair ends without touching the wire.
  auto reply = handle_carrier(line.conn_label, line.peer_id, line.carrier.payload);
  if (reply && line.reply_wire) {
    auto sent = line.reply_wire->send(*reply);
    (void)co_await std::move(sent);
  }
}

asio::awaitable<void> PairStateEngine::run_heartbeat(std::string peer_id, ControlTransportHandle transport) {
  // The claim has to come before heartbeat_check, which replaces the awaited nonce: a second
  // caller let through would make the ack to the first check fail.
  if (!tables_->claim_heartbeat(peer_id)) co_return;
  auto check = heartbeat_check(peer_id);
  // A failed send leaves the check outstanding until the next tick replaces it.
  if (check && transport) {
    auto sent = transport->send(*check);
    (void)co_await std::move(sent);
  }
}

// ---- received messages ------------------------------------------------------------------

std::optional<ControlMessage> PairStateEngine::handle_carrier(const std::string& conn_label, const std::string& peer_id,
                                                              const std::string& payload) {
  auto message = decode_pair_state(payload);
  if (!message) {
    diag(fmt::format(fmt::runtime(kMalformedPairStateLine), conn_label));
    return std::nullopt;
  }
  switch (message->kind) {
    case Kind::PairCheck: return answer_pair_check(peer_id, message->nonce);
    case Kind::PairAck: accept_pair_ack(peer_id, message->proof); return std::nullopt;
    // An unpair leaves the switch and its outcome is dropped: on this path the sender gets no
    // answer either way.
    case Kind::Unpair: break;
  }
  (void)apply_unpair(peer_id, *message);
  return std::nullopt;
}

// The order of the tests matters. The proof is verified before transfer_busy, which applies an
// event to the peer's transfer row, so an unproven message cannot touch that row. Deferred leaves
// the pairing as it was; answer_lan_notice then stays silent, and a sender that works like
// deliver_at counts the notice as undelivered and keeps it queued.
PairStateEngine::Unpaired PairStateEngine::apply_unpair(const std::string& peer_id, const PairStateMessage& message) {
  auto key = keys_->pairing_key(peer_id);
  if (!key) {
    diag(fmt::format("[pellun/pair-state] unpair from {} with no local record — ignoring", head16(peer_id)));
    return Unpaired::NoRecord;
  }
  // The proof is checked for the kind, the sender's id and the nonce together. The sender made it
  // with its own id, which is `peer_id` on this side.
  if (!verify_pair_state_proof(*key, Kind::Unpair, peer_id, message.nonce, message.proof)) {
    diag(fmt::format("[pellun/pair-state] IGNORING unpair from {} — proof did not verify (not key holder; no downgrade)",
                     head16(peer_id)));
    return Unpaired::BadProof;
  }
  if (context_->transfer_busy(peer_id, sm::PeerTransferEvent::unpair())) {
    log::warn(kPairStateTarget, {{"peer", head16(peer_id)}}, "verified unpair DEFERRED: a transfer with this peer is running");
    return Unpaired::Deferred;
  }
  // The peer unpaired: it is told nothing back.
  if (unpair_peer(peer_id, false)) context_->report_state(peer_id, PairingState::Unpaired);
  tables_->forget_peer(peer_id);
  diag(fmt::format("[pellun/pair-state] verified unpair from {} — downgraded", head16(peer_id)));
  return Unpaired::Applied;
}

std::optional<ControlMessage> PairStateEngine::answer_lan_notice(const std::string& peer_id, const std::string& payload) {
  auto message = decode_pair_state(payload);
  // Only an unpair is accepted on this path; a check or an ack is logged as malformed and gets no
  // answer.
  if (!message || message->kind != Kind::Unpair) {
    diag(fmt::format(fmt::runtime(kMalformedPairStateLine), "lan-sealed"));
    return std::nullopt;
  }
  // Once taken the pairing is gone here: that is the answer.
  if (apply_unpair(peer_id, *message) != Unpaired::Applied) return std::nullopt;
  // This is the message deliver_at waits for at the other end, where it counts only if it arrived
  // sealed.
  return ControlMessage(control::UnknownPeer{""});
}

ControlMessage PairStateEngine::answer_pair_check(const std::string& peer_id, std::span<const std::uint8_t> nonce) {
  auto key = keys_->pairing_key(peer_id);
  // Without a key there is no pairing to confirm, and the peer is told so instead of being left to
  // wait.
  if (!key) return ControlMessage(control::UnknownPeer{""});
  PairStateMessage ack;
  ack.kind = Kind::PairAck;
  // Made over this device's own id, because accept_pair_ack on the other side verifies it with the
  // sender's id. The nonce is not sent back: the peer remembers the one it awaits.
  const auto proof = pair_state_proof(*key, Kind::PairAck, context_->own_device_id(), nonce);
  ack.proof.assign(proof.begin(), proof.end());
  return encode_pair_state(ack);
}

void PairStateEngine::accept_pair_ack(const std::string& peer_id, std::span<const std::uint8_t> proof) {
  auto key = keys_->pairing_key(peer_id);
  // An ack carries no nonce, so it is judged against the stored one. Without an outstanding check
  // even a well-formed proof is ignored, and an ack to an older check fails once a newer nonce is
  // awaited.
  const auto nonce = tables_->awaited_nonce(peer_id);
  if (nonce && key && verify_pair_state_proof(*key, Kind::PairAck, peer_id, *nonce, proof)) {
    tables_->answered(peer_id);
    return;
  }
  diag(fmt::format("[pellun/pair-state] ignoring pair-ack from {} (no matching outstanding check or proof failed)",
                   head16(peer_id)));
}

std::optional<ControlMessage> PairStateEngine::heartbeat_check(const std::string& peer_id) {
  // Without a key an ack could not be verified, so no nonce is stored and nothing is sent.
  if (!keys_->pairing_key(peer_id)) return std::nullopt;
  const auto nonce = random_nonce16();
  // Registered before the check is returned for sending, so the ack cannot arrive ahead of it.
  tables_->await_answer(peer_id, nonce);
  PairStateMessage check;
  check.kind = Kind::PairCheck;
  check.nonce.assign(nonce.begin(), nonce.end());
  return encode_pair_state(check);
}

// ---- the LAN ------------------------------------------------------------------------------

std::vector<asio::ip::tcp::endpoint> PairStateEngine::notice_addrs(const std::string& peer_id) {
  std::vector<asio::ip::tcp::endpoint> out;
  const auto add = [&](const asio::ip::tcp::endpoint& a) {
    // The known port is replaced by the pairing port, so two entries for one host that differ only
    // in port become one. Insertion order is kept: the pairing address first, then the dial order.
    const asio::ip::tcp::endpoint at(a.address(), kPairingLanPort);
    if (std::find(out.begin(), out.end(), at) == out.end()) out.push_back(at);
  };
  if (auto a = addresses_->pairing_control_addr(peer_id)) add(*a);
  for (const auto& d : addresses_->control_dial_order(peer_id)) add(d.addr);
  return out;
}

bool PairStateEngine::Delivery::passed_over(const asio::ip::tcp::endpoint& addr, std::int64_t now_ms) const {
  // An expired entry counts as absent, so the answer does not depend on when pass_over last swept
  // the map.
  auto it = refused.find(addr);
  return it != refused.end() && now_ms < it->second;
}

void PairStateEngine::Delivery::pass_over(const asio::ip::tcp::endpoint& addr, std::int64_t now_ms) {
  // Expired entries go first, so a refusal still in force is evicted only when the map is full of
  // them. An address already listed needs no room; its end is just moved forward.
  std::erase_if(refused, [&](const auto& e) { return e.second <= now_ms; });
  if (refused.size() >= kNoticeRefusedAddrs && !refused.contains(addr)) {
    auto soonest = std::min_element(refused.begin(), refused.end(),
                                    [](const auto& x, const auto& y) { return x.second < y.second; });
    refused.erase(soonest);
  }
  refused[addr] = now_ms + kNoticeRefusedMs;
  // It must leave `heard` as well, because deliver_run takes heard addresses without asking
  // passed_over.
  std::erase(heard, addr);
}

bool PairStateEngine::Delivery::hear(const asio::ip::tcp::endpoint& addr) {
  // Looked up before the erase, which would hide the answer. The address then moves to the front,
  // so `heard` runs from newest to oldest without duplicates.
  const bool known = std::find(heard.begin(), heard.end(), addr) != heard.end();
  std::erase(heard, addr);
  heard.push_front(addr);
  const auto host_of = [](const asio::ip::tcp::endpoint& a) { return transports::lan::host_group(a.address()); };
  const auto drop_oldest_of = [&](const std::string& host) {
    for (auto it = heard.rbegin(); it != heard.rend(); ++it)
      if (host_of(*it) == host) {
        // `std::next(it).base()` is the forward iterator to the element `it` stands on;
        // `it.base()` would point one past it. The erase can invalidate the loop's iterator, hence
        // the immediate return.
        heard.erase(std::next(it).base());
        return;
      }
  };
  const std::string host = host_of(addr);
  // One call adds at most one address, so dropping one restores the limit. If the limit were 2 and
  // a host held A2, A1, hearing A3 gives A3, A2, A1 and then A3, A2.
  if (static_cast<std::size_t>(std::count_if(heard.begin(), heard.end(), [&](const auto& a) {
        return host_of(a) == host;
      })) > kNoticeHeardPerHost)
    drop_oldest_of(host);
  if (heard.size() > kNoticeHeardAddrs) {
    // The host heard at the most addresses gives one up.
    std::map<std::string, std::size_t> held;
    // Counting by host makes a host with many addresses pay for them itself. With three addresses
    // of one host and one of another, the first host loses its oldest, even if the other's single
    // address is older. On a tie the host that sorts first gives one up.
    for (const auto& a : heard) ++held[host_of(a)];
    auto most = std::max_element(held.begin(), held.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
    drop_oldest_of(most->first);
  }
  return known;
}

boost::asio::awaitable<void> PairStateEngine::flush_outbox(std::string peer_id, ControlTransportHandle transport) {
  co_await tables_->flush_to(std::move(peer_id), std::move(transport));
}

std::size_t PairStateEngine::outbox_depth() { return tables_->depth(); }

// Starts a delivery run for the peer, or kicks the one already marked as running. The mark is set
// under the deliveries lock before the spawn, so a second sighting meanwhile finds it and does not
// start another run.
void PairStateEngine::deliver_notices(const std::string& peer_id, std::optional<asio::ip::tcp::endpoint> heard) {
  if (stopped_.load() || !tables_->has_live(peer_id)) return;
  // Nowhere to try: the next sighting of the peer brings an address.
  if (!heard && notice_addrs(peer_id).empty()) {
    // With no new address it is still worth going on if an earlier sighting left one or a run is
    // there to be kicked. This guard is released at the end of the block, before the same lock is
    // taken again below.
    auto d = deliveries_.lock();
    auto it = d->map.find(peer_id);
    if (it == d->map.end() || (it->second.heard.empty() && !it->second.running)) return;
  }
  bool start = false;
  {
    const std::int64_t now = clock_->monotonic_ms();
    auto d = deliveries_.lock();
    if (!d->contains(peer_id)) d->insert(peer_id, Delivery{});
    auto& run = d->map.at(peer_id);
    // A sighting at an address that just failed to prove the key changes
    // nothing: it is how a forger would push the peer's own out.
    if (heard && run.passed_over(*heard, now)) return;
    // The same address heard again while a run goes is nothing new.
    if (heard && run.hear(*heard) && run.running) return;
    if (run.running) {
      // The run's wait loop picks this up once the spacing between rounds has passed.
      run.kicked = true;
    } else {
      run.running = true;
      run.kicked = false;
      start = true;
    }
  }
  if (!start) return;
  // A stop may have come since the first test. The entry is erased so that `running` does not stay
  // set with no run behind it.
  if (stopped_.load()) {
    deliveries_.lock()->erase(peer_id);
    return;
  }
  // Called with the lock released, because deliver_run takes the same lock.
  context_->spawn(deliver_run(weak_from_this(), peer_id));
}

// One run: rounds over the peer's addresses, the ones it was just heard at
// first, until one proves the peer and takes the notices, the outbox empties,
// or the rounds run out (the next sighting starts another run).
asio::awaitable<void> PairStateEngine::deliver_run(std::weak_ptr<PairStateEngine> weak, std::string peer) {
  // Kept outside the loop because the wait between rounds needs a clock while `self` and `context`
  // are released; a sleeping run holds neither.
  std::shared_ptr<Clock> clock;
  for (int round = 0; round < kNoticeRounds; ++round) {
    std::shared_ptr<PairStateContext> context;
    std::vector<asio::ip::tcp::endpoint> addrs;
    std::vector<std::string> payloads;
    {
      auto self = weak.lock();
      if (!self || self->stopped_.load()) break;
      clock = self->clock_;
      context = self->context_;
      // Read anew for each round, so a notice queued since the last one goes along, and an emptied
      // outbox ends the run.
      payloads = self->tables_->live_payloads(peer);
      if (payloads.empty()) break;
      const auto known = self->notice_addrs(peer);
      {
        const std::int64_t now = clock->monotonic_ms();
        auto d = self->deliveries_.lock();
        auto it = d->map.find(peer);
        if (it == d->map.end()) break;
        // Heard addresses go in unfiltered: deliver_notices does not add a passed-over one, and
        // pass_over removes it. Only the known addresses need the test below.
        addrs.assign(it->second.heard.begin(), it->second.heard.end());
        for (const auto& a : known)
          if (std::find(addrs.begin(), addrs.end(), a) == addrs.end() && !it->second.passed_over(a, now))
            addrs.push_back(a);
        // Cleared under the same lock that reads the addresses, so a sighting during the round
        // sets it again and can shorten the wait that follows.
        it->second.kicked = false;
        it->second.last_round_ms = now;
      }
    }
    bool delivered = false;
    // A round without addresses sends nothing but still counts and still waits, which leaves time
    // for a sighting.
    if (!addrs.empty()) {
      auto tried = deliver_round(weak, context, clock, peer, std::move(addrs), std::move(payloads));
      delivered = co_await std::move(tried);
    }
    context.reset();
    if (delivered) {
      if (auto self = weak.lock()) {
        // One confirmed delivery settles the peer's whole queue, and the key kept for it is then
        // no longer needed.
        self->tables_->remove(peer);
        self->context_->drop_notice_key(peer);
        diag(fmt::format("[pellun/pair-state] the unpair notice reached {} — it answered under the pairing key",
                         head16(peer)));
      }
      break;
    }
    // Wait for the next round, or less when the peer is heard again.
    const std::int64_t next = clock->monotonic_ms() + (kNoticeRetryMs << round);
    bool woken = false;
    // Sleeping in short steps lets a stop or a kick be noticed early. After the last round there
    // is no wait, as no round follows.
    while (round + 1 < kNoticeRounds && clock->monotonic_ms() < next && !woken) {
      if (!co_await clock->sleep_for(std::chrono::milliseconds(500))) co_return;
      auto self = weak.lock();
      if (!self || self->stopped_.load()) co_return;
      auto d = self->deliveries_.lock();
      auto it = d->map.find(peer);
      // The spacing is measured from the start of the last round, so frequent sightings cannot
      // turn the rounds into a constant stream. A kick that comes too early stays set and takes
      // effect at a later step.
      woken = it != d->map.end() && it->second.kicked &&
              clock->monotonic_ms() - it->second.last_round_ms >= kNoticeKickSpacingMs;
    }
  }
  // Marked idle, so the next sighting starts a new run instead of kicking one that has ended.
  if (auto self = weak.lock()) {
    auto d = self->deliveries_.lock();
    if (auto it = d->map.find(peer); it != d->map.end()) it->second.running = false;
  }
}

// Tries the addresses side by side and returns at the first delivery or when the last attempt has
// ended, so a slow address does not hold up a quick one. Attempts still open after a delivery go
// on by themselves, which is why they share ownership of the `Round`. `addrs` must not be empty:
// without an attempt nothing would wake the wait; deliver_run sees to that.
asio::awaitable<bool> PairStateEngine::deliver_round(std::weak_ptr<PairStateEngine> weak,
                                                     std::shared_ptr<PairStateContext> context,
                                                     std::shared_ptr<Clock> clock, std::string peer,
                                                     std::vector<asio::ip::tcp::endpoint> addrs,
                                                     std::vector<std::string> payloads) {
  struct Round {
    std::mutex mutex;
    std::size_t left = 0;
    bool delivered = false;
    std::shared_ptr<async_runtime::Wakeup> done;
  };
  // Counts its attempt out however it ends, also when its task never ran.
  struct Attempt {
    std::shared_ptr<Round> round;
    Reached reached = Reached::NoAnswer;
    ~Attempt() {
      bool finished = false;
      {
        std::lock_guard lock(round->mutex);
        if (reached == Reached::Delivered) round->delivered = true;
        // With three addresses, a delivery by the first attempt to end takes `left` from 3 to 2
        // and wakes the round at once. Had none delivered, the wake would come with the third, at
        // 0.
        finished = --round->left == 0 || reached == Reached::Delivered;
      }
      // Woken after the mutex is released, since the waiter takes the same mutex next.
      if (finished) round->done->wake();
    }
  };
  auto round = std::make_shared<Round>();
  // Set to the full count before the first spawn; counting up along the way would let a quick
  // attempt reach 0 while others are still to be started.
  round->left = addrs.size();
  round->done = std::make_shared<async_runtime::Wakeup>(co_await asio::this_coro::executor);
  // Captures nothing on purpose: parameters are copied into the coroutine's frame, while captures
  // would live in this closure, which is gone once deliver_round returns.
  auto attempt = [](std::weak_ptr<PairStateEngine> weak, std::unique_ptr<Attempt> mark,
                    std::shared_ptr<PairStateContext> context, std::shared_ptr<Clock> clock, std::string peer,
                    asio::ip::tcp::endpoint addr, std::vector<std::string> payloads) -> asio::awaitable<void> {
    auto at = deliver_at(context, clock, peer, addr, std::move(payloads));
    mark->reached = co_await std::move(at);
    // Only an address that took the advert and then failed to prove the key is passed over. One
    // that could not be reached, or broke off later, stays open for the next round.
    if (mark->reached == Reached::NotProven)
      if (auto self = weak.lock()) {
        auto d = self->deliveries_.lock();
        if (auto it = d->map.find(peer); it != d->map.end()) it->second.pass_over(addr, clock->monotonic_ms());
      }
  };
  for (const auto& addr : addrs) {
    auto mark = std::make_unique<Attempt>();
    mark->round = round;
    context->spawn(attempt(weak, std::move(mark), context, clock, peer, addr, payloads));
  }
  (void)co_await round->done->wait();
  // Other attempts may still be running and writing to the round.
  std::lock_guard lock(round->mutex);
  co_return round->delivered;
}

// One address: the notice goes out only after the peer's seal-salt advert
// proved the pairing key, sealed under it, and counts as delivered only on
// the peer's sealed answer.
asio::awaitable<PairStateEngine::Reached> PairStateEngine::deliver_at(std::shared_ptr<PairStateContext> context,
                                                                      std::shared_ptr<Clock> clock, std::string peer,
                                                                      asio::ip::tcp::endpoint addr,
                                                                      std::vector<std::string> payloads) {
  using namespace asio::experimental::awaitable_operators;
  auto advert = context->notice_salt_advert(peer);
  // Without a kept key nothing can be proven in either direction. That is no fault of the address,
  // so it is not reported as NotProven.
  if (!advert) co_return Reached::NoAnswer;
  auto dial = context->dial_control(addr);
  auto dialled = co_await std::move(dial);
  if (!dialled) {
    log::debug(kPairStateTarget, {{"peer", head16(peer)}, {"addr", addr.address().to_string()}, {"error", dialled.error().display()}},
               "an unpair notice could not reach this address; it stays queued");
    co_return Reached::NoAnswer;
  }
  ControlTransportHandle wire = *dialled;
  const auto close = [&] { wire->close(); };
  auto sent = co_await wire->send(*advert);
  if (!sent) {
    close();
    co_return Reached::NoAnswer;
  }
  // Whichever ends first decides: index 0 holds the peer's answer, index 1 means the time ran out.
  // The other wait is cancelled.
  auto answer = co_await (recv_boxed(wire) || clock->sleep_for(std::chrono::milliseconds(kNoticeProofLimitMs)));
  ControlTransportHandle sealed;
  if (answer.index() == 0 && std::get<0>(answer)) sealed = context->seal_notice_wire(peer, wire, *std::get<0>(answer));
  // A timeout, a failed receive and an answer that does not prove the key all leave `sealed` null.
  // They count alike as NotProven, which sets the address aside for kNoticeRefusedMs.
  if (!sealed) {
    log::info(kPairStateTarget, {{"peer", head16(peer)}, {"addr", addr.address().to_string()}},
              "the device at this address did not prove the pairing key — the unpair notice is not sent there");
    close();
    co_return Reached::NotProven;
  }
  for (const auto& payload : payloads) {
    ControlMessage carrier(control::PairStateFrame{payload});
    // A failure part-way leaves the whole batch queued, so a later round may send again what
    // already went out here.
    if (!co_await sealed->send(carrier)) {
      close();
      co_return Reached::NoAnswer;
    }
  }
  // One answer is awaited for the whole batch, not one per payload.
  auto reply = co_await (recv_boxed(sealed) || clock->sleep_for(std::chrono::milliseconds(kNoticeAnswerLimitMs)));
  close();
  if (reply.index() != 0 || !std::get<0>(reply)) co_return Reached::NoAnswer;
  const ControlMessage& got = *std::get<0>(reply);
  // An unknown-peer answer that came unsealed says nothing about who sent it, so the notice stays
  // queued.
  co_return got.get_if<control::UnknownPeer>() != nullptr && got.arrived_sealed() ? Reached::Delivered
                                                                                   : Reached::NoAnswer;
}

std::optional<std::string> PairStateEngine::lan_unpair_sender(const std::string& payload) {
  auto message = decode_pair_state(payload);
  if (!message || message->kind != Kind::Unpair) return std::nullopt;
  // The payload names no sender, so each paired peer's key and id are tried until a proof
  // verifies. A key gone since the ids were listed is skipped. This only identifies the peer;
  // nothing is unpaired here.
  for (const auto& peer : keys_->paired_ids()) {
    auto key = keys_->pairing_key(peer);
    if (key && verify_pair_state_proof(*key, Kind::Unpair, peer, message->nonce, message->proof)) return peer;
  }
  return std::nullopt;
}

// ---- unpair -------------------------------------------------------------------------------

bool PairStateEngine::unpair_peer(const std::string& peer_id, bool tell_peer) {
  // Read before the other steps, so that remove_pairing can tell a pairing made in the meantime
  // from the one meant here.
  const std::uint64_t start_epoch = context_->record_epoch();
  // The gate is asked only when the peer is to be told, because asking also applies the event to
  // its transfer row. A busy peer or an own device gets no notice, but its record is removed below
  // all the same.
  const bool tell = tell_peer && peer_gate(peer_id, sm::PeerTransferEvent::unpair()) == Gate::Proceed;
  std::optional<PairStateMessage> notice;
  if (tell) {
    if (auto key = keys_->pairing_key(peer_id)) {
      const auto nonce = random_nonce16();
      // Made now, while the record still holds the key, and over this device's own id, which the
      // peer verifies it with.
      const auto proof = pair_state_proof(*key, Kind::Unpair, context_->own_device_id(), nonce);
      notice = PairStateMessage{Kind::Unpair, {proof.begin(), proof.end()}, {nonce.begin(), nonce.end()}};
    }
  }
  // The peer's live BLE link, looked up while the record still names it,
  // and the key the notice is later delivered under.
  ControlTransportHandle ble_line;
  if (notice)
    if (auto conn = addresses_->ble_handle(peer_id)) ble_line = context_->ble_line(*conn);
  // Must precede remove_pairing, as the key can be kept only while its record exists. It is kept
  // for the outbox's expiry time, counted from now.
  if (notice) context_->keep_notice_key(peer_id, clock_->unix_now_ms() + tables_->outbox_expiry_ms());
  auto removed = context_->remove_pairing(peer_id, start_epoch);
  // No value means a newer pairing took over: the kept key is dropped and nothing is queued. A
  // value of false is another case: there was no record to remove, and the steps below still run.
  if (!removed) {
    if (notice) context_->drop_notice_key(peer_id);
    diag(fmt::format("[pellun/ble] downgrade for {} superseded by a newer pairing that verified after the unpair began — "
                     "abandoning (BUG-1)",
                     head16(peer_id)));
    return false;
  }
  if (notice) {
    // Queued before the call below, which returns at once when the peer has nothing live in the
    // outbox.
    tables_->enqueue(peer_id, *notice);
    deliver_notices(peer_id);
    if (ble_line) spawn(flush_to_peer(weak_from_this(), peer_id, std::move(ble_line)));
  }
  // The peer's addresses stay: a new pairing with it dials them.
  context_->forget_unpaired(peer_id);
  return *removed;
}

bool PairStateEngine::unpair_device(const std::string& peer_id) {
  const bool removed = unpair_peer(peer_id);
  if (removed) context_->report_state(peer_id, PairingState::Unpaired);
  return removed;
}

// ---- unknown-peer NACKs -------------------------------------------------------------------

Status PairStateEngine::receive_unknown_peer_nack(const std::string& peer_id, const std::optional<std::string>& conn_id,
                                                  bool own_reply) {
  if (!conn_id) {
    diag(fmt::format("[pellun/ble] refusing unknown-peer NACK for {} with NO resolvable BLE conn (AR-6 fail-closed: peer "
                     "has not proven the pairing key on a resolvable authenticated connection — NOT downgrading)",
                     head16(peer_id)));
    return {};
  }
  // The connection must have proved the pairing key and must belong to this peer; one with no peer
  // on record passes the second test.
  if (context_->pairing_proven(*conn_id) && addresses_->ble_conn_peer(*conn_id).value_or(peer_id) == peer_id)
    return on_unknown_peer_nack(peer_id, own_reply);
  diag(fmt::format("[pellun/ble] ignoring unknown-peer NACK on conn {} (AR-6: peer has not proven the PAIRING key on "
                   "this connection — NOT downgrading)",
                   *conn_id));
  // From here the NACK is only a hint. It counts as a strike tied to its connection, and the
  // pairing is dropped only when strike() reports that enough have gathered. A busy peer, an own
  // device or a peer without a key collects none.
  const auto event = own_reply ? sm::PeerTransferEvent::nack_own_reply() : sm::PeerTransferEvent::sweep();
  if (peer_gate(peer_id, event) != Gate::Proceed) return {};
  if (!keys_->pairing_key(peer_id)) return {};
  if (!tables_->strike(peer_id, *conn_id)) return {};
  const bool had_record = unpair_peer(peer_id);
  // Reported as PairLost rather than Unpaired, and whether or not a record was removed.
  context_->report_state(peer_id, PairingState::PairLost);
  tables_->forget_peer(peer_id);
  obs::metrics::increment(metric::kPairStateStrikesFired);
  log::warn(kPairStateTarget,
            {{"peer", head16(peer_id)}, {"threshold", std::to_string(kStrikeThreshold)}, {"had_record", had_record ? "true" : "false"}},
            "N-strikes crash-loss: LOCAL PairLost downgrade");
  return {};
}

// Each outcome is an error for the send that met the NACK, and its kind tells what helps. After
// Proceed the pairing has been given up, so a protocol error asks for a new one. Busy and Exempt
// keep it and return a transport error, where a retry is enough.
Status PairStateEngine::on_unknown_peer_nack(const std::string& peer_id, bool own_reply) {
  const auto event = own_reply ? sm::PeerTransferEvent::nack_own_reply() : sm::PeerTransferEvent::nack_foreign(0);
  const std::string who = head16(peer_id);
  switch (peer_gate(peer_id, event)) {
    case Gate::Proceed:
      honour_unknown_peer_nack(peer_id);
      return fail(PnError::protocol("pairing with this device is no longer valid — pair again"));
    case Gate::Busy:
      return fail(PnError::transport(fmt::format("peer {} reported it lost session state (unknown-peer) while a transfer "
                                                 "with it is running — retry shortly (no re-pair needed)",
                                                 who)));
    case Gate::Exempt:
      break;
  }
  return fail(PnError::transport(fmt::format(
      "peer {} reported it lost session state (unknown-peer); it is a same-account device — retry shortly (no re-pair "
      "needed)",
      who)));
}

void PairStateEngine::honour_unknown_peer_nack(const std::string& peer_id) {
  const bool had_record = unpair_peer(peer_id);
  log::warn(kUnpairTarget, {{"peer", head16(peer_id)}, {"had_record", had_record ? "true" : "false"}},
            "unknown-peer NACK honored: pairing downgraded and auto-dial disabled for this peer");
  // Reported even when `had_record` is false, unlike in unpair_device.
  context_->report_state(peer_id, PairingState::Unpaired);
}

}  // namespace pn::pair_state
