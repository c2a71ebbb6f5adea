/*
 * Negotiates one WebRTC data channel over an existing control link. `establish_webrtc` builds the
 * connection; `run_signal_task` reads the remote's descriptions and candidates on the session's
 * strand, while `IceGate` sends the local candidates in order. They meet in `SessionShared`:
 * `progress` tells that the remote description is applied, `open_slot` carries the opened channel,
 * and `stop_reading` ends the reader so that the control link is free again. The answering side
 * wraps the result in a `WebRtcPeer`, the offering side in a `WebRtcEndpoint`. Closing stops the
 * tasks first, then waits a limited time for the connection.
 */
#include "transports/webrtc/peer.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/net_bind/net_bind.hpp"
#include "transports/webrtc/endpoint/sender.hpp"

namespace pn::transports::webrtc {

namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

// Whole seconds, rounded down: 1500 ms prints as "1s".
std::string secs(std::chrono::milliseconds d) { return fmt::format("{}s", d.count() / 1000); }

// A stack callback turned into an awaitable step.
template <class T>
struct Step {
  // Shared with the callback, so a callback that fires after the waiting coroutine has gone still
  // has a place to write to.
  std::shared_ptr<OneShot<T>> shot = std::make_shared<OneShot<T>>();
  std::function<void(T)> setter() {
    return [s = shot](T v) { s->set(std::move(v)); };
  }
  // Sets no deadline of its own. Nothing comes back when the wait was cancelled, so callers test
  // the optional first and the result inside it second.
  asio::awaitable<std::optional<T>> wait(Clock& clock) {
    auto got = co_await shot->wait(clock, std::nullopt);
    co_return std::move(got.value);
  }
};

}  // namespace

std::string_view role_name(WebRtcRole role) { return role == WebRtcRole::Offerer ? "Offerer" : "Answerer"; }

// Gives one entry per address, so an interface with an IPv4 and an IPv6 address appears twice
// under the same name. When the system call fails the list is empty, which callers cannot tell
// from a device without addresses.
std::vector<LocalInterface> enumerate_interfaces() {
  std::vector<LocalInterface> out;
  struct ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) != 0) return out;
  for (auto* i = ifs; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before its
    // family is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The socket address holds network byte order, while address_v4 takes the number in host
      // order.
      out.push_back({i->ifa_name, ip::address_v4(ntohl(sa->sin_addr.s_addr))});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::copy_n(sa->sin6_addr.s6_addr, 16, b.begin());
      out.push_back({i->ifa_name, ip::address_v6(b)});
    }
  }
  ::freeifaddrs(ifs);
  return out;
}

// Keeps the first occurrence of each address that passes both the name filter and the address
// filter; apart from loopback, the interfaces' order is kept.
std::vector<ip::address> gather_addresses(const std::vector<LocalInterface>& interfaces, const AddressFilter& filter) {
  std::vector<ip::address> out;
  for (const auto& i : interfaces)
    if (interface_allowed(i.name) && filter(i.addr) &&
        std::find(out.begin(), out.end(), i.addr) == out.end())
      out.push_back(i.addr);
  // Loopback last: given a loopback address first, libnice offered a TURN
  // over TCP relay based on it and no UDP relay (a UDP allocation cannot
  // leave a loopback socket), so the session ran over TCP.
  std::stable_partition(out.begin(), out.end(), [](const ip::address& a) { return !a.is_loopback(); });
  return out;
}

namespace {
// Takes the result by value so that it lives in the coroutine's own frame.
asio::awaitable<Result<std::shared_ptr<RtcStack>>> answer_stack(Result<std::shared_ptr<RtcStack>> stack) {
  co_return stack;
}
}  // namespace

StackGetter ready_stack(Result<std::shared_ptr<RtcStack>> stack) {
  // The lambda is not a coroutine itself: it passes a copy to `answer_stack`, so the awaitable
  // stays valid even if the getter is destroyed before it is awaited. The getter can be called
  // repeatedly.
  return [stack = std::move(stack)] { return answer_stack(stack); };
}

Result<PeerConfig> peer_config(const WebRtcEnv& env, const IceServers& servers) {
  // The environment's own functions replace the system's deny-set and interface list when they are
  // set. Loopback is allowed only when the STUN list is empty.
  AddressFilter filter{env.deny_set ? env.deny_set() : net_bind::deny_set(), stun_urls().empty()};
  PeerConfig config;
  auto policy = choose_policy(servers);
  // A forced relay without a TURN URL is an error here; falling back to all candidates would
  // defeat the switch.
  if (!policy) return fail(ErrorKind::Transport, std::string(kForcedRelayNoTurn));
  config.policy = *policy;
  // Copied entry by entry, credential included, because the caller uses `servers` for more than
  // one configuration.
  for (const auto& e : servers.entries) config.servers.entries.push_back(IceServer{e.urls, e.username, e.credential});
  config.local_addresses = gather_addresses(env.interfaces ? env.interfaces() : enumerate_interfaces(), filter);
  return config;
}

Result<std::shared_ptr<RtcPeerConnection>> build_webrtc_api(const WebRtcEnv& env, RtcStack& stack,
                                                             const IceServers& servers, PeerHandlers handlers) {
  // Computed anew rather than taken over from the earlier check, so the addresses are those
  // present after the wait for the stack.
  auto config = peer_config(env, servers);
  if (!config) return fail(config.error());
  return stack.create_peer_connection(*config, std::move(handlers));
}

// ---- tasks ----

SessionTask::SessionTask(asio::strand<asio::any_io_executor> strand, asio::awaitable<void> body)
    : strand_(strand), state_(std::make_shared<State>()) {
  // The coroutine holds its own reference to the state. The cancellation signal therefore lives as
  // long as the body, even after `abort` or the owner has let go of it.
  auto state = state_;
  asio::co_spawn(
      strand,
      [body = std::move(body), state]() mutable -> asio::awaitable<void> {
        try {
          co_await std::move(body);
        } catch (...) {
          // Aborted: the cancellation ends the body with an exception.
        }
        // Set whether the body returned or threw, so that a later `abort` finds nothing left to
        // cancel.
        state->finished.store(true);
      },
      asio::bind_cancellation_slot(state->signal.slot(), asio::detached));
}

void SessionTask::abort() {
  // An empty task, one aborted before and one already finished are all left alone, so calling this
  // more than once does no harm.
  if (!state_ || state_->finished.load()) return;
  // A cancellation signal is not thread-safe, so it is emitted on the strand the body runs on. The
  // body may finish before the posted function runs, hence the second test. `abort` returns
  // without waiting for the body to end.
  asio::post(*strand_, [s = state_] {
    if (!s->finished.load()) s->signal.emit(asio::cancellation_type::all);
  });
  state_.reset();
}

// ---- ICE gate ----

void IceGate::offer_local(std::optional<Candidate> c) {
  // A call without a candidate carries nothing to send and is ignored.
  if (!c) return;
  {
    auto s = state_.lock();
    // Until `open`, candidates wait in `held`. The gate is opened after the local description has
    // been sent, so the remote gets the description before the candidates that belong to it.
    if (!s->open) {
      s->held.push_back(std::move(*c));
      return;
    }
    s->out.push_back(std::move(*c));
  }
  start_sending();
}

void IceGate::open() {
  {
    auto s = state_.lock();
    // Opening a second time does nothing. The held candidates move over under the same lock that
    // sets `open`, so one gathered meanwhile queues behind them.
    if (s->open) return;
    s->open = true;
    for (auto& c : s->held) s->out.push_back(std::move(c));
    s->held.clear();
  }
  start_sending();
}

void IceGate::start_sending() {
  {
    auto s = state_.lock();
    // `sending` admits one `send_all` at a time; a candidate queued while it runs is picked up by
    // its loop.
    if (s->sending || s->out.empty()) return;
    s->sending = true;
  }
  // The coroutine owns a reference to the gate, which must therefore be held by a shared_ptr.
  asio::co_spawn(strand_, [self = shared_from_this()] { return self->send_all(); }, asio::detached);
}

asio::awaitable<void> IceGate::send_all() {
  // One send at a time, in gathering order.
  for (;;) {
    Candidate c;
    {
      auto s = state_.lock();
      // The empty test and the clearing of `sending` share one lock. Were they apart, a candidate
      // queued in between would find `sending` still set, start no sender and stay in the queue.
      if (s->out.empty()) {
        s->sending = false;
        co_return;
      }
      c = std::move(s->out.front());
      s->out.pop_front();
    }
    (void)co_await signal_->send_candidate(std::move(c));
    // Counts attempts: the result of the send is ignored, so a candidate that failed to go out is
    // counted too and the next one still follows.
    sent_.fetch_add(1);
  }
}

// ---- handlers ----

void wire_data_channel(const std::shared_ptr<RtcDataChannel>& channel, const std::shared_ptr<SessionShared>& shared) {
  // The handlers belong to the channel, so a strong reference to it here would keep it alive
  // through itself. They copy the two members they need instead of holding `shared`.
  std::weak_ptr<RtcDataChannel> weak = channel;
  auto inbound = shared->inbound;
  auto open_slot = shared->open_slot;
  channel->set_handlers(
      [inbound](DcMessage m) {
        if (m.bytes.size() > kMaxDcMessage) return;  // never a message of ours
        if (inbound) inbound->push(std::move(m));
      },
      [weak, open_slot] {
        print_line("datachannel: open");
        // The slot takes one value, so a further open event changes nothing.
        if (auto ch = weak.lock()) open_slot->set(ch);
      },
      [] { print_line("datachannel: closing"); });
}

namespace {

PeerHandlers session_handlers(WebRtcRole role, const std::shared_ptr<SessionShared>& shared) {
  PeerHandlers h;
  h.pc_state = [](std::string_view s) { print_line(fmt::format("pc state: {}", s)); };
  h.gathering_state = [](std::string_view s) { print_line(fmt::format("ice gathering: {}", s)); };
  h.ice_state = [](std::string_view s) {
    print_line(fmt::format("ice state: {}", s));
    log::debug(log_targets::transport_webrtc, {{"state", std::string(s)}}, "post_accept: ice connection state");
  };
  // Weak, so that the connection's handlers do not keep the gate and its signal channel alive; a
  // candidate gathered after the session has gone is dropped.
  std::weak_ptr<IceGate> gate = shared->gate;
  h.local_candidate = [gate](std::optional<Candidate> c) {
    if (auto g = gate.lock()) g->offer_local(std::move(c));
  };
  // The offerer creates the channel itself, so only the answerer listens for one. A channel with
  // another label is left without handlers.
  if (role == WebRtcRole::Answerer) {
    std::weak_ptr<SessionShared> weak = shared;
    h.data_channel = [weak](std::shared_ptr<RtcDataChannel> ch) {
      auto s = weak.lock();
      if (!s || ch->label() != kDataChannelLabel) return;
      wire_data_channel(ch, s);
    };
  }
  return h;
}

}  // namespace

// ---- remote-signal task ----

asio::awaitable<void> run_signal_task(WebRtcRole role, std::shared_ptr<RtcPeerConnection> pc,
                                      std::shared_ptr<RtcStack> stack, std::shared_ptr<SessionShared> shared) {
  using namespace asio::experimental::awaitable_operators;
  // Guards against a second description and decides whether a candidate goes straight to the
  // connection or waits in `pending`.
  bool remote_applied = false;
  std::vector<Candidate> pending;
  std::set<std::string> addresses;  // of the remote candidates taken
  auto& clock = *shared->clock;
  auto add_pending = [&] {
    for (const auto& c : pending) (void)pc->add_ice_candidate(c);
    pending.clear();
  };
  for (;;) {
    // One reader of the control link at a time: once the channel is open,
    // the reader stops and a line it still got goes back.
    const auto ticket = shared->stop_reading->arm();
    // Tested after the ticket is taken, so a stop that comes between this test and the wait below
    // is not missed.
    if (shared->reading_stopped.load()) co_return;
    // Filled by the read itself rather than taken from the combined wait, so a message that
    // arrives just as the stop wins is still seen.
    std::optional<Result<ControlMessage>> got;
    auto read = [](std::optional<Result<ControlMessage>>& slot, ControlTransportHandle t) -> asio::awaitable<void> {
      slot.emplace(co_await recv_boxed(std::move(t)));
    };
    co_await (read(got, shared->signal->transport()) || shared->stop_reading->wait(ticket));
    if (!got) co_return;
    // A failed link ends the task without a word to `establish_webrtc`, which learns of it when
    // its own deadline passes.
    if (!*got) co_return;
    auto signal = shared->signal->as_signal(**got);
    if (!signal) {
      if (shared->reading_stopped.load()) shared->signal->keep_unread(std::move(**got));
      continue;
    }
    switch (signal->kind) {
      case RemoteSignal::Kind::Candidate:
        if (force_relay() && relay_discards(signal->candidate.candidate)) break;
        if (names_mdns_host(signal->candidate.candidate)) {
          log::debug(log_targets::transport_webrtc, {{"candidate", signal->candidate.candidate}},
                     "a remote candidate names an mDNS host; dropped");
          break;
        }
        // The first candidate with a given address key is taken and later ones are dropped. A
        // candidate that yields no key skips this test.
        if (auto key = candidate_address_key(signal->candidate.candidate); key && !addresses.insert(*key).second) {
          log::debug(log_targets::transport_webrtc, {{"candidate", signal->candidate.candidate}},
                     "a remote candidate names an address already given; dropped");
          break;
        }
        // Candidates can arrive before the description they belong to. They wait in `pending` up
        // to its limit, and those beyond it are dropped.
        if (remote_applied)
          (void)pc->add_ice_candidate(signal->candidate);
        else if (pending.size() < kPendingRemoteCandidates)
          pending.push_back(std::move(signal->candidate));
        break;
      case RemoteSignal::Kind::Answer: {
        // An answer counts once, and only for the offerer. Text that does not parse is passed over
        // without ending the task, so a later answer can still be applied.
        if (role != WebRtcRole::Offerer || remote_applied || !stack->sdp_parses(signal->sdp)) break;
        Step<Status> set;
        pc->set_remote_description(SdpType::Answer, signal->sdp, set.setter());
        auto r = co_await set.wait(clock);
        // Leaves `progress` unset, so the establishing side gives up at its negotiation deadline.
        if (!r || !*r) co_return;
        remote_applied = true;
        shared->progress->set(true);
        add_pending();
        break;
      }
      case RemoteSignal::Kind::Offer: {
        if (role != WebRtcRole::Answerer || remote_applied || !stack->sdp_parses(signal->sdp)) break;
        Step<Status> set;
        pc->set_remote_description(SdpType::Offer, signal->sdp, set.setter());
        auto r = co_await set.wait(clock);
        if (!r || !*r) co_return;
        remote_applied = true;
        // Set once the offer is applied, before an answer exists. A failure in the steps below
        // therefore shows up as a channel that does not open in time.
        shared->progress->set(true);
        Step<Result<std::string>> answer;
        pc->create_answer(answer.setter());
        auto sdp = co_await answer.wait(clock);
        if (!sdp || !*sdp) co_return;
        Step<Status> local;
        pc->set_local_description(SdpType::Answer, **sdp, local.setter());
        auto l = co_await local.wait(clock);
        if (!l || !*l) co_return;
        if (!co_await shared->signal->send_answer(**sdp)) co_return;
        // Opened only after the answer has gone out, so that no local candidate overtakes it.
        shared->gate->open();
        // Nothing is read from the link during the awaits above, so `pending` holds just what came
        // before the offer.
        add_pending();
        break;
      }
    }
  }
}

// ---- closing ----

asio::awaitable<void> close_with_deadline(std::shared_ptr<RtcPeerConnection> pc, std::shared_ptr<Clock> clock) {
  if (!pc) co_return;
  // Shared with the callback, because the connection may finish closing long after the deadline
  // has passed and this coroutine has ended.
  auto done = std::make_shared<OneShot<bool>>();
  pc->close([done] { done->set(true); });
  auto got = co_await done->wait(*clock, clock->monotonic_ms() + kCloseLimit.count());
  // Running out of time is logged and not reported to the caller, which goes on as if the
  // connection had closed.
  if (got.status == ShotStatus::TimedOut) {
    print_line(fmt::format("pc.close() did not return within {} — abandoning the peer connection (upstream ice-agent "
                           "close deadlock)",
                           secs(kCloseLimit)));
    log::warn(log_targets::transport_webrtc, {{"timeout_ms", std::to_string(kCloseLimit.count())}},
              "post_accept: pc close timed out — peer connection abandoned (control untouched)");
  }
}

void spawn_close(asio::any_io_executor executor, std::shared_ptr<RtcPeerConnection> pc, std::shared_ptr<Clock> clock) {
  // Detached, so a failed establishment returns its error without waiting for the close. The
  // coroutine holds its own references to the connection and the clock.
  asio::co_spawn(executor, close_with_deadline(std::move(pc), std::move(clock)), asio::detached);
}

// ---- establishment ----

asio::awaitable<Result<Established>> establish_webrtc(WebRtcRole role, std::array<std::uint8_t, 16> session_id,
                                                      ControlTransportHandle transport, const WebRtcEnv& env) {
  // The limit applies twice, to the negotiation and then to the opening of the channel. With a
  // limit of 10 s the two waits could take up to 20 s together.
  const auto limit = transport->is_ble() ? kSlowLinkLimit : kFastLinkLimit;
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<SessionShared>(asio::make_strand(executor), env.clock);
  shared->signal = std::make_shared<WebRtcSignalChannel>(session_id, transport);
  shared->gate = std::make_shared<IceGate>(shared->strand, shared->signal);
  // The sender goes into `shared` for the channel's handlers; the receiver stays here until it is
  // handed over in `Established`.
  auto queue = make_inbound_queue();
  shared->inbound = std::make_shared<InboundSender>(std::move(queue.sender));

  // TURN lifetimes are counted in Unix seconds, hence the division.
  auto servers = ice_servers(env.turn, env.clock->unix_now_ms() / 1000);
  const std::string summary = ice_summary(servers);
  print_line(fmt::format("establish: role={} ice servers: {}", role_name(role), summary));
  log::debug(log_targets::transport_webrtc, {{"role", std::string(role_name(role))}, {"ice", summary}},
             "post_accept: webrtc negotiation started");

  auto wrap = [](const PnError& e) { return fail(ErrorKind::Transport, "no data path (webrtc): {}", e.display()); };
  // A forced relay without TURN fails before the stack is even started.
  if (auto config = peer_config(env, servers); !config) co_return wrap(config.error());
  auto stack = co_await env.stack();
  if (!stack) co_return wrap(stack.error());
  auto built = build_webrtc_api(env, **stack, servers, session_handlers(role, shared));
  if (!built) co_return wrap(built.error());
  auto pc = *built;

  // The channel's handlers refer to it only weakly, so the offerer holds it here until the open
  // event puts it into `open_slot`.
  std::shared_ptr<RtcDataChannel> offered;
  SessionTask signal_task;
  // For failures once the connection exists: stops the reader, lets go of the inbound sender and
  // closes in the background. Earlier failures have nothing to tear down and use `wrap` alone.
  auto torn_down = [&](PnError e) -> Result<Established> {
    log::warn(log_targets::transport_webrtc, {{"role", std::string(role_name(role))}, {"error", e.display()}},
              "post_accept: webrtc establish failed → data-plane torn down (control preserved)");
    signal_task.abort();
    shared->inbound.reset();
    spawn_close(executor, pc, env.clock);
    return wrap(e);
  };

  if (role == WebRtcRole::Offerer) {
    // Created before the offer, so that the offer describes a data channel, and given its handlers
    // before negotiation, so that the open event is not missed.
    auto ch = pc->create_data_channel(kDataChannelLabel);
    if (!ch) co_return torn_down(PnError::transport(fmt::format("webrtc: {}", ch.error().message())));
    offered = *ch;
    wire_data_channel(offered, shared);
  }
  // Started before the offer goes out, so an answer finds its reader running. For the answerer
  // this task does the whole exchange.
  signal_task = SessionTask(shared->strand, run_signal_task(role, pc, *stack, shared));

  if (role == WebRtcRole::Offerer) {
    Step<Result<std::string>> offer;
    pc->create_offer(offer.setter());
    auto sdp = co_await offer.wait(*env.clock);
    if (!sdp || !*sdp)
      co_return torn_down(PnError::transport(fmt::format("webrtc: {}", sdp ? sdp->error().message() : "no offer")));
    Step<Status> local;
    pc->set_local_description(SdpType::Offer, **sdp, local.setter());
    auto l = co_await local.wait(*env.clock);
    if (!l || !*l) co_return torn_down(PnError::transport(fmt::format("webrtc: {}", l ? l->error().message() : "no answer")));
    if (auto sent = co_await shared->signal->send_offer(**sdp); !sent)
      co_return torn_down(PnError::transport(fmt::format("webrtc: {}", sent.error().display())));
    // Candidates gathered since the local description was set have been held until now and go out
    // after the offer.
    shared->gate->open();
  }

  auto negotiated = co_await shared->progress->wait(*env.clock, env.clock->monotonic_ms() + limit.count());
  // Covers a cancelled wait as well as one that ran out of time.
  if (negotiated.status != ShotStatus::Value) {
    print_line(fmt::format("negotiation did NOT complete within {}", secs(limit)));
    log::warn(log_targets::transport_webrtc, {{"timeout_ms", std::to_string(limit.count())}},
              "post_accept: webrtc negotiation timed out");
    co_return torn_down(PnError::transport("webrtc: negotiation did not complete before timeout"));
  }
  // The deadline is computed afresh, so a slow negotiation does not shorten the time the channel
  // has to open.
  auto opened = co_await shared->open_slot->wait(*env.clock, env.clock->monotonic_ms() + limit.count());
  if (opened.status == ShotStatus::Gone) {
    log::warn(log_targets::transport_webrtc, "post_accept: webrtc data channel closed before open");
    co_return torn_down(PnError::transport("webrtc: data channel closed before open"));
  }
  if (opened.status != ShotStatus::Value) {
    print_line(fmt::format("datachannel did NOT open within {} (from answer/ICE-checking)", secs(limit)));
    log::warn(log_targets::transport_webrtc, {{"timeout_ms", std::to_string(limit.count())}},
              "post_accept: webrtc data channel did not open before timeout");
    co_return torn_down(PnError::transport("webrtc: data channel did not open before timeout"));
  }
  // The channel carries the session from here: the control link has one
  // reader again, whoever the caller hands it to.
  shared->reading_stopped.store(true);
  shared->stop_reading->notify_all();
  // The signal task moves out with the result, so the new owner has to abort it.
  co_return Established{pc, std::move(*opened.value), std::move(queue.receiver), std::move(signal_task), shared};
}

// ---- answering side ----

WebRtcPeer::WebRtcPeer(Established e, SessionTask receiver, std::shared_ptr<ReceiveCounters> counters,
                       std::shared_ptr<Clock> clock)
    : pc_(std::move(e.pc)),
      channel_(std::move(e.channel)),
      receiver_task_(std::move(receiver)),
      signal_task_(std::move(e.signal_task)),
      counters_(std::move(counters)),
      shared_(std::move(e.shared)),
      clock_(std::move(clock)) {}

// A destructor cannot await, so it only asks the tasks to stop. The limited wait for the
// connection to close belongs to `close`, which should be awaited before.
WebRtcPeer::~WebRtcPeer() {
  receiver_task_.abort();
  signal_task_.abort();
}

// Hands over the control messages the signal reader took from the link but did not use, so that
// the link's next reader can have them.
std::vector<ControlMessage> WebRtcPeer::take_unread() { return shared_->signal->take_unread(); }

asio::awaitable<void> WebRtcPeer::close() {
  if (closed_) co_return;
  // Set before the first suspension, so a second call returns at once, possibly while the first is
  // still waiting.
  closed_ = true;
  receiver_task_.abort();
  signal_task_.abort();
  // A message handler waiting on a full queue goes on once its queue is gone.
  shared_->inbound.reset();
  co_await close_with_deadline(pc_, clock_);
  // Released only after the close has finished or been given up.
  channel_.reset();
}

asio::awaitable<Result<std::unique_ptr<WebRtcPeer>>> accept_webrtc_peer(std::array<std::uint8_t, 16> session_id,
                                                                        ControlTransportHandle transport,
                                                                        std::shared_ptr<ReceiveRequestHandler> handler,
                                                                        const WebRtcEnv& env) {
  auto e = co_await establish_webrtc(WebRtcRole::Answerer, session_id, std::move(transport), env);
  if (!e) co_return fail(e.error());
  auto counters = std::make_shared<ReceiveCounters>();
  // The receiver shares the signal task's strand, so the two do not run at the same moment.
  auto strand = e->shared->strand;
  // Takes the inbound queue out of `e` before the rest is moved into the peer below. The counters
  // are shared between the receiver and the peer.
  SessionTask receiver(strand, run_dc_receiver(std::move(handler), e->channel, std::move(e->inbound), counters, env.clock));
  co_return std::make_unique<WebRtcPeer>(std::move(*e), std::move(receiver), std::move(counters), env.clock);
}

// ---- offering side ----

asio::awaitable<Result<std::shared_ptr<DataEndpoint>>> open_webrtc_rung(ControlTransportHandle transport,
                                                                        std::array<std::uint8_t, 16> session_id,
                                                                        std::chrono::milliseconds per_request,
                                                                        const WebRtcEnv& env) {
  auto e = co_await establish_webrtc(WebRtcRole::Offerer, session_id, std::move(transport), env);
  if (!e) co_return fail(e.error());
  auto executor = co_await asio::this_coro::executor;
  // Held through a shared_ptr because both `close` and `drop` below need the same task.
  auto signal = std::make_shared<SessionTask>(std::move(e->signal_task));
  auto shared = e->shared;
  auto pc = e->pc;
  auto clock = env.clock;
  EndpointParts parts;
  parts.channel = e->channel;
  parts.inbound = std::move(e->inbound);
  // The lambda owns references to all it needs, so the endpoint can close the session after this
  // function has returned.
  parts.close = [signal, shared, pc, clock]() -> asio::awaitable<void> {
    signal->abort();
    shared->inbound.reset();
    co_await close_with_deadline(pc, clock);
  };
  // The part of `close` that needs no waiting; it does not close the connection itself. Aborting
  // twice is harmless if both are called.
  parts.drop = [signal, shared] {
    signal->abort();
    shared->inbound.reset();
  };
  co_return std::make_shared<WebRtcEndpoint>(executor, clock, std::move(parts), per_request);
}

// Runs a complete new establishment with a connection of its own; only the error text differs from
// a first opening.
asio::awaitable<Result<std::shared_ptr<DataEndpoint>>> renegotiate_webrtc_rung(ControlTransportHandle transport,
                                                                                std::array<std::uint8_t, 16> session_id,
                                                                                std::chrono::milliseconds per_request,
                                                                                const WebRtcEnv& env) {
  auto opened = co_await open_webrtc_rung(std::move(transport), session_id, per_request, env);
  if (!opened) co_return fail(ErrorKind::Transport, "webrtc renegotiate: {}", opened.error().display());
  co_return std::move(*opened);
}

}  // namespace pn::transports::webrtc
