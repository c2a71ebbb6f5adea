#include "services/sessions/receiver/accept.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/record/json_value.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/control/engine/mirror.hpp"
#include "services/pairing/engine/messages.hpp"
#include "services/sessions/receiver/admission.hpp"
#include "transfer/hello_size.hpp"
#include "wires/lan/control_tcp.hpp"

namespace pn::sessions::accept {

namespace {

namespace lan = transports::lan;
using tcp = boost::asio::ip::tcp;

// 0, then 1, 2, 4, 8, 8, ... seconds.
std::chrono::seconds rebind_backoff(std::uint32_t failures) {
  if (failures == 0) return std::chrono::seconds(0);
  return std::chrono::seconds(1u << std::min<std::uint32_t>(failures - 1, 3));
}

// Counts an admitted session, overall and for its host, for as long as it
// runs.
struct TaskSlot {
  std::shared_ptr<std::atomic<std::size_t>> live;
  std::shared_ptr<Mutex<std::map<std::string, std::size_t>>> per_source;
  std::string source;
  ~TaskSlot() {
    if (live) live->fetch_sub(1);
    if (per_source) {
      auto m = per_source->lock();
      if (auto it = m->find(source); it != m->end() && --it->second == 0) m->erase(it);
    }
  }
};

// What a source's share of the admitted sessions is counted by.
std::string admitted_host(const AcceptShared& shared, const boost::asio::ip::address& source) {
  if (shared.peer_at)
    if (auto peer = shared.peer_at(source)) return "peer:" + *peer;
  return transports::lan::host_group(source);
}

// Takes an admitted connection's room: false when all of it is taken, or,
// for a session (not a pairing line, a probe or a sealed notice, which end soon
// or ride a session), all of its host's share.
bool take_task_room(const AcceptShared& shared, const boost::asio::ip::address& source, bool session, TaskSlot& slot,
                    bool& source_full) {
  source_full = false;
  if (shared.live_tasks->fetch_add(1) >= shared.max_tasks) {
    shared.live_tasks->fetch_sub(1);
    return false;
  }
  slot.live = shared.live_tasks;
  if (!shared.per_source || !session) return true;
  const std::string host = admitted_host(shared, source);
  auto m = shared.per_source->lock();
  std::size_t& held = (*m)[host];
  if (held >= shared.max_per_source) {
    if (held == 0) m->erase(host);
    source_full = true;
    return false;  // the slot gives the overall room back
  }
  ++held;
  slot.per_source = shared.per_source;
  slot.source = host;
  return true;
}

// The session id an opening line names (a hello's or a candidate exchange's).
std::optional<std::string> opening_session_id(const std::string& line) {
  auto message = ControlMessage::decode_line(line);
  if (!message) return std::nullopt;
  if (const auto* h = message->get_if<control::SessionHello>()) return h->session_id;
  if (const auto* c = message->get_if<control::Candidates>()) return c->session_id;
  return std::nullopt;
}

// Leaves the opening-line slots however the connection ends.
struct OpeningLeave {
  std::shared_ptr<transports::lan::WaitingLine> line;
  std::shared_ptr<transports::lan::ConnectionSlot> slot;
  ~OpeningLeave() {
    if (line && slot) line->leave(slot);
  }
};

// `slot` or, with none yet, `place` in the line for one.
asio::awaitable<void> connection_task(AcceptShared shared, tcp::socket socket, tcp::endpoint peer,
                                      std::shared_ptr<transports::lan::ConnectionSlot> slot,
                                      std::shared_ptr<transports::lan::WaitingLine::Place> place) {
  if (!slot) {
    auto stop = shared.stop;
    auto wait = shared.opening->wait(std::move(place), [stop] { return stop->load(); });
    slot = co_await std::move(wait);
    if (!slot) {
      log::debug(log_targets::svc_sessions, {{"from", peer.address().to_string()}},
                 "a control connection waited its time for an opening slot and was closed");
      co_return;  // the socket closes here
    }
  }
  OpeningLeave leave{shared.opening, slot};
  // A shed closes the socket on this task's strand, and only while it lives.
  auto alive = std::make_shared<bool>(true);
  {
    auto executor = co_await asio::this_coro::executor;
    std::weak_ptr<bool> weak = alive;
    tcp::socket* stream = &socket;
    slot->set_closer([executor, weak, stream] {
      asio::post(executor, [weak, stream] {
        if (!weak.lock()) return;
        boost::system::error_code ignored;
        stream->close(ignored);
      });
    });
  }
  auto op = run_connection(shared, std::move(socket), peer, slot);
  auto served = co_await std::move(op);
  if (!served && !slot->shed())
    log::debug(log_targets::svc_sessions, {{"error", served.error().display()}},
               "a control connection ended with an error");
}

bool stopped(const AcceptShared& s) { return s.stop->load(); }

}  // namespace

asio::awaitable<Result<std::string>> read_opening_line(Clock& clock, tcp::socket& stream,
                                                       std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  lan::ControlNet net;
  auto read = net.peek_first_line(stream);
  auto timer = clock.sleep_for(limit);
  auto race = std::move(read) || std::move(timer);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return fail(ErrorKind::Transport, std::string(kSilentPeer));
  co_return std::move(std::get<0>(first));
}

std::optional<PeekedSalt> peek_seal_salt(std::string_view line) {
  if (line.find("seal-salt") == std::string_view::npos) return std::nullopt;
  auto v = record::parse(line);
  if (!v) return std::nullopt;
  const record::Value *type = nullptr, *salt = nullptr, *fresh = nullptr, *mac = nullptr;
  if (v->kind == record::Kind::Object) {
    for (auto key : {"type", "salt", "fresh", "mac"})
      if (v->count(key) > 1) return std::nullopt;
    type = v->find("type");
    salt = v->find("salt");
    fresh = v->find("fresh");
    mac = v->find("mac");
  } else if (v->kind == record::Kind::Array && v->items.size() >= 2 && v->items.size() <= 4) {
    type = &v->items[0];
    salt = &v->items[1];
    if (v->items.size() > 2) fresh = &v->items[2];
    if (v->items.size() > 3) mac = &v->items[3];
  } else {
    return std::nullopt;
  }
  if (!type || !salt || type->kind != record::Kind::String || salt->kind != record::Kind::String) return std::nullopt;
  // The sender stamps `fresh` with its time in milliseconds; a bare flag
  // still peeks, but there is no time to check a MAC over.
  if (fresh && !fresh->is_null() && fresh->kind != record::Kind::Bool && fresh->kind != record::Kind::Unsigned)
    return std::nullopt;
  if (mac && !mac->is_null() && mac->kind != record::Kind::String) return std::nullopt;
  if (type->text != "seal-salt") return std::nullopt;
  auto bytes = encoding::from_hex_array<16>(salt->text);
  if (!bytes || salt->text.size() != 32) return std::nullopt;
  PeekedSalt out;
  out.salt = *bytes;
  const std::uint64_t stamp = fresh && fresh->kind == record::Kind::Unsigned ? fresh->unsigned_value : 0;
  out.advert.salt = encoding::to_hex(*bytes);
  if (stamp != 0) out.advert.fresh = stamp;
  if (mac && mac->kind == record::Kind::String) {
    out.advert.mac = mac->text;
    if (stamp != 0)
      if (auto m = encoding::from_hex(mac->text)) out.mac = SaltMac{std::vector<std::uint8_t>(m->begin(), m->end()), stamp};
  }
  return out;
}

std::optional<std::string> encode_seal_salt_reply(const control::SealSaltAdv& advert) {
  auto line = ControlMessage(advert).to_json();
  if (!line) return std::nullopt;
  return *line;
}

namespace {

// A probe on a new connection: the sender proves it holds a running
// session's key, and a proven connection becomes one more wire of that
// session's control mirror. Every probe is answered; one that cannot be
// checked (unknown session, malformed texts) is answered as not held.
asio::awaitable<Status> serve_probe(AcceptShared& shared, tcp::socket socket, const control::ProbeProof& probe,
                                    tcp::endpoint peer) {
  auto& rx = *shared.receiver;
  control::ProbeAck ack{probe.session_id, false, ""};
  const auto sid = encoding::from_hex_array<16>(probe.session_id);
  const bool well_formed = sid && probe.session_id.size() == 32 && probe.nonce.size() == 32 && probe.proof.size() == 64;
  if (well_formed && rx.data_path)
    if (auto key = rx.data_path->session_key(*sid))
      ack = control_loop::build_probe_ack(*key, probe.session_id, probe.nonce, probe.proof);
  auto text = ControlMessage(ack).to_json();
  if (!text) co_return fail(text.error());
  lan::ControlNet net;
  auto write = net.write_line(socket, *text);
  if (auto w = co_await std::move(write); !w) co_return fail(w.error());
  if (!ack.ok) co_return Status{};
  auto mirror = session_mirror_for(rx, *sid);
  if (!mirror) co_return Status{};
  // No direct Wi-Fi link is ever live on this platform, so the new wire takes
  // a dead or idle LAN wire's place, or joins while fewer than four are held.
  auto wire = std::make_shared<wires::lan::LanControlConn>(std::move(socket), std::nullopt, peer,
                                                           transfer::kMaxHelloLine);
  if (!mirror->replace_or_add_wire(ControlWireKind::Lan, wire))
    log::debug(log_targets::svc_sessions, {{"session", probe.session_id.substr(0, 12)}},
               "probe held but the session's mirror is full");
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> run_connection(AcceptShared shared, tcp::socket socket, tcp::endpoint peer,
                                       std::shared_ptr<transports::lan::ConnectionSlot> slot) {
  if (shared.current_context)
    if (auto now = shared.current_context()) shared.context = std::move(now);
  auto read = read_opening_line(*shared.clock, socket);
  auto line = co_await std::move(read);
  if (!line) co_return fail(line.error());
  std::optional<std::array<std::uint8_t, 16>> salt;
  std::optional<::pn::sessions::SaltMac> salt_mac;
  const auto& ctx = *shared.context;
  if (ctx.nearby) {
    if (auto peeked = peek_seal_salt(*line)) {
      std::optional<control::SealSaltAdv> reply;
      if (ctx.nearby->session_owner)
        if (auto owner = ctx.nearby->session_owner()) reply = owner->seal_salt_reply(peeked->advert);
      if (reply) {
        if (auto text = encode_seal_salt_reply(*reply)) {
          lan::ControlNet net;
          auto write = net.write_line(socket, *text);
          if (auto w = co_await std::move(write); !w) co_return fail(w.error());
        }
      }
      salt = peeked->salt;
      salt_mac = std::move(peeked->mac);
      auto next = read_opening_line(*shared.clock, socket);
      line = co_await std::move(next);
      if (!line) co_return fail(line.error());
    }
  }
  // The opening lines are in: the connection is a session now, counted
  // against the sessions' own cap.
  if (slot) {
    if (!slot->serving()) co_return fail(ErrorKind::Transport, "control connection shed for a newcomer");
    if (shared.opening) shared.opening->leave(slot);  // its room goes to the line
  }
  const bool pairing_line = pairing::is_nearby_pairing_line(*line) || pairing::is_quick_code_line(*line);
  std::optional<control::ProbeProof> probe;
  if (ctx.nearby && line->find("probe-proof") != std::string::npos)
    if (auto message = ControlMessage::decode_line(*line))
      if (const auto* p = message->get_if<control::ProbeProof>()) probe = *p;
  bool sealed_notice = false;
  if (ctx.nearby && salt && salt_mac && line->find("\"sealed\"") != std::string::npos)
    if (auto sealed = ControlMessage::decode_line(*line); sealed && sealed->is_sealed_carrier()) sealed_notice = true;
  TaskSlot admitted;
  bool source_full = false;
  if (slot && !take_task_room(shared, peer.address(), !pairing_line && !probe && !sealed_notice, admitted, source_full)) {
    if (source_full)
      log::info(log_targets::svc_sessions, {{"cap", std::to_string(shared.max_per_source)}},
                "control accept loop: this host holds all the sessions it may — refusing the new one");
    else
      log::info(log_targets::svc_sessions, {{"cap", std::to_string(shared.max_tasks)}},
                "control accept loop: too many sessions in flight — refusing the new one");
    // A session hears why, so its sender gives up at once and tells its user
    // instead of waiting out its answer.
    if (auto sid = opening_session_id(*line)) {
      auto text = admission::refusal_ack(*sid, std::string(kTooManySessions)).to_json();
      lan::ControlNet net;
      if (text) {
        auto write = net.write_line(socket, *text);
        (void)co_await std::move(write);
      }
    }
    co_return fail(ErrorKind::Protocol, "too many control sessions in flight");
  }
  if (pairing_line) {
    if (!shared.pairing) co_return fail(ErrorKind::Protocol, "no pairing service answers on this receiver");
    auto op = shared.pairing->serve(std::move(socket), std::move(*line), peer);
    co_return co_await std::move(op);
  }
  if (probe) {
    auto op = serve_probe(shared, std::move(socket), *probe, peer);
    co_return co_await std::move(op);
  }
  // Sealed from its first line on, after a seal-salt advert: a paired
  // peer's notice, taken only under the key the advert proves.
  if (sealed_notice)
    if (auto owner = ctx.nearby->session_owner ? ctx.nearby->session_owner() : nullptr) {
      auto transport = std::make_shared<wires::lan::LanControlConn>(std::move(socket), std::move(*line), peer);
      auto op = owner->serve_sealed_notice(std::move(transport), *salt, std::move(*salt_mac));
      co_return co_await std::move(op);
    }
  // A line of no kind a session opens with is not waited on.
  auto opening = take_received_line(*line, log_targets::svc_sessions);
  if (!opening) co_return fail(opening.error());
  if (!*opening) co_return fail(ErrorKind::Protocol, "control opening line of an unknown kind");
  // A session's sealed hello reaches this receiver over this connection or a
  // probed one, and it describes every offered file: its cap, not the usual.
  auto transport =
      std::make_shared<wires::lan::LanControlConn>(std::move(socket), std::move(*line), peer, transfer::kMaxHelloLine);
  admission::AdmissionInput input{shared.context, salt, std::move(salt_mac), transport, shared.receiver};
  auto op = admission::admit_session(std::move(input));
  co_return co_await std::move(op);
}

std::shared_ptr<transports::lan::WaitingLine> make_opening_line(
    std::shared_ptr<Clock> clock, std::function<std::optional<std::string>(const boost::asio::ip::address&)> peer_at) {
  transports::lan::GateLimits limits{kMaxOpeningConnections, kOpeningPerSource, kOpeningShedAfter};
  limits.group_subnets = true;
  limits.peer_of = std::move(peer_at);
  auto gate = std::make_shared<transports::lan::ConnectionGate>(std::move(limits), clock);
  return std::make_shared<transports::lan::WaitingLine>(
      std::move(gate), transports::lan::LineLimits{kOpeningWaiting, kOpeningWaitingPerSource, kOpeningWaitLimit},
      std::move(clock));
}

asio::awaitable<void> run_accept_loop(AcceptShared shared, std::shared_ptr<lan::ControlListener> listener) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::any_io_executor base = co_await asio::this_coro::executor;
  if (shared.executor) base = shared.executor;
  if (!shared.opening) shared.opening = make_opening_line(shared.clock, shared.peer_at);
  std::uint32_t accept_failures = 0;
  std::uint32_t rebind_failures = 0;
  for (;;) {
    // Armed before the flags are read: a re-bind request or a stop raised
    // from here on wakes the wait below.
    const auto wake_ticket = shared.health->notifier().arm();
    if (stopped(shared)) break;
    if (shared.health->take_rebind()) {
      listener.reset();
      accept_failures = rebind_failures = 0;
    }
    if (listener) {
      // The slice races a wait for a pending connection, never the accept
      // itself: an accept that completes as the slice wins would be thrown
      // away, and its peer would see its first line reset.
      auto ready = listener->wait_acceptable();
      auto slice = shared.clock->sleep_for(kAcceptSlice);
      auto woken = shared.health->notifier().wait(wake_ticket);
      auto race = std::move(ready) || std::move(slice) || std::move(woken);
      auto first = co_await std::move(race);
      if (first.index() != 0) continue;
      Result<std::optional<std::pair<tcp::socket, tcp::endpoint>>> got =
          std::get<0>(first) ? fail(ErrorKind::Transport, "accept control: {}", std::get<0>(first).message())
                             : listener->try_accept();
      if (got && !*got) continue;  // the backlog was empty again (a peer gave up)
      if (!got) {
        accept_failures = accept_failures == UINT32_MAX ? accept_failures : accept_failures + 1;
        if (accept_failures >= 3) listener.reset();
        continue;
      }
      accept_failures = 0;
      auto [socket, peer] = std::move(**got);
      auto slot = shared.opening->try_enter(peer.address());
      std::shared_ptr<transports::lan::WaitingLine::Place> place;
      if (!slot) place = shared.opening->join(peer.address());
      if (!slot && !place) {
        log::debug(log_targets::svc_sessions,
                   {{"from", peer.address().to_string()}, {"waiting", std::to_string(shared.opening->waiting())}},
                   "control accept loop: no opening slot and no room in line — closing the connection");
        continue;  // the socket closes here
      }
      // A strand of its own: the connection's receives race timers (the
      // opening line, every control-loop pass), and on the bare executor the
      // branches of a race run on two threads at once and a line that comes
      // in as the timer fires is dropped.
      asio::co_spawn(asio::make_strand(base),
                     connection_task(shared, std::move(socket), peer, std::move(slot), std::move(place)),
                     asio::detached);
      continue;
    }
    auto target = shared.health->addr();
    if (!target) {
      log::debug(log_targets::svc_sessions, "control accept loop: no rebind target — stopping");
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(rebind_backoff(rebind_failures));
    while (left.count() > 0 && !stopped(shared)) {
      auto step = std::min(left, kAcceptSlice);
      auto nap = shared.clock->sleep_for(step);
      (void)co_await std::move(nap);
      left -= step;
    }
    if (stopped(shared)) break;
    lan::ControlNet net;
    auto bound = net.bind_listener(base, *target);
    if (bound) {
      if (auto local = (*bound)->local_addr()) shared.health->set_addr(*local);
      log::debug(log_targets::svc_sessions, "control listener re-bound at {}", lan::addr_text(*target));
      listener = std::move(*bound);
      accept_failures = rebind_failures = 0;
    } else {
      rebind_failures = rebind_failures == UINT32_MAX ? rebind_failures : rebind_failures + 1;
      log::debug(log_targets::svc_sessions, "control listener re-bind {} failed: {}", lan::addr_text(*target),
                 bound.error().display());
    }
  }
  // Closed before the loop's end is reported: a start after a stop binds the port again.
  listener.reset();
}

}  // namespace pn::sessions::accept
