#include "services/sessions/recv_engine/engine.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/nearby/recv/group_hold.hpp"
#include "services/nearby/recv/peek.hpp"
#include "services/nearby/recv/primed.hpp"
#include "services/nearby/recv/webrtc_migration.hpp"
#include "services/nearby/recv/webrtc_recv.hpp"
#include "services/sessions/guidance/service/path_ask.hpp"
#include "services/sessions/receiver/admission.hpp"
#include "services/sessions/receiver/control_loop.hpp"
#include "services/sessions/receiver/receive_sink.hpp"
#include "services/sessions/session_types/session_ops.hpp"
#include "services/sessions/timeouts.hpp"

namespace pn::sessions::recv_engine {

namespace {

namespace asio = boost::asio;
namespace peek = nearby::recv::peek;
constexpr std::string_view kDecisionTimeout = "nobody settled which path to take within 120s";

PnError unexpected_first(std::string_view kind) {
  return PnError::protocol("unexpected first post-KEX control message: " + std::string(kind));
}

bool is_retransmitted_hello(const ControlMessage& m, const std::string& sid) {
  const auto* h = m.get_if<control::SessionHello>();
  if (!h || h->device_cert.empty() || h->session_id.size() != sid.size()) return false;
  for (std::size_t i = 0; i < sid.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(h->session_id[i])) != std::tolower(static_cast<unsigned char>(sid[i])))
      return false;
  return true;
}

// The key the sender's uploader presents: the offer's ephPub (standard
// base64, or the base64url some senders write), when it is 32 bytes.
std::optional<std::array<std::uint8_t, 32>> offered_session_pub(const control::SessionHello& hello) {
  auto raw = encoding::base64_decode(hello.eph_pub);
  if (!raw) raw = encoding::base64url_decode(hello.eph_pub);
  if (!raw || raw->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

// The transfer itself, once the sender's candidates arrived.
asio::awaitable<Status> serve_transfer(EngineHost& host, ReceiveEngineInput& in) {
  NearbyReceiver& rx = *in.receiver.receiver;
  auto& clock = *rx.clock;
  // Rows, the session table and the answers name the session as the sender
  // and the page do, whatever case the caller's text came in.
  const std::string sid = encoding::to_hex(in.session_id);
  const std::string sid12 = sid.substr(0, 12);
  if (rx.completed && rx.completed->seen_recently(in.session_id)) {
    log::debug(
        log_targets::svc_nearby, {{"session", sid12}},
        "gate: Candidates re-send for an already-COMPLETED session — ignoring (phantom post-completion re-serve; "
        "not re-firing consent)");
    if (rx.data_path) rx.data_path->forget_session(in.session_id);
    co_return Status{};
  }
  auto own = host.local_candidates(in.receiver.control_addr);
  if (auto webrtc = co_await host.webrtc_candidate()) own.push_back(std::move(*webrtc));
  auto caps_sent = send_peer_wifi_caps(host, in.transport);
  auto caps_token = co_await std::move(caps_sent);
  if (!caps_token) co_return fail(caps_token.error());
  // The awdl lane's adoption later needs the token this record carried.
  const std::optional<std::string> own_token = std::move(*caps_token);
  auto reply = send_boxed(in.transport, ControlMessage(control::Candidates{sid, std::move(own)}));
  if (auto s = co_await std::move(reply); !s) co_return fail(s.error());

  const ConsentGateVerdict gate = host.consent_gate(in.friend_account);
  const bool prompt = must_prompt(gate, in.is_friend);
  if (prompt)
    log::warn(log_targets::svc_nearby,
              {{"is_friend", in.is_friend ? "true" : "false"},
               {"preauth", gate.preauth ? "true" : "false"},
               {"auto_accept", gate.auto_accept ? "true" : "false"},
               {"graph_fresh", gate.graph_fresh ? "true" : "false"},
               {"sender_device_id", in.peer_device_id.substr(0, 16)},
               {"friend_account", in.friend_account ? in.friend_account->substr(0, 8) : ""}},
              "friend session will PROMPT for consent (no accepted-offer pre-auth, no fresh standing auto-accept)");
  else
    log::info(log_targets::svc_nearby,
              {{"is_friend", in.is_friend ? "true" : "false"},
               {"preauth", gate.preauth ? "true" : "false"},
               {"auto_accept", gate.auto_accept ? "true" : "false"},
               {"sender_device_id", in.peer_device_id.substr(0, 16)}},
              "consent gate cleared (same-account auto-accept, offer pre-authorized, or standing auto-accept)");

  // The sender's rung.
  const auto allowance = in.transport->is_ble() ? std::chrono::milliseconds(90'000) : std::chrono::milliseconds(20'000);
  const std::int64_t rung_deadline = clock.monotonic_ms() + allowance.count();
  guidance::path_ask::NegotiationClock negotiation;
  std::optional<control::SessionHello> hello;
  const ControlTransportHandle anchor = in.transport;
  std::shared_ptr<nearby::recv::PrimedTransport> early_lines;  // set aside by a formation
  while (!hello) {
    const std::int64_t deadline = negotiation.deadline_ms ? *negotiation.deadline_ms : rung_deadline;
    auto peek_op = peek::peek_rung(clock, std::chrono::milliseconds(std::max<std::int64_t>(deadline - clock.monotonic_ms(), 0)),
                                   sid, in.transport);
    peek::RungPeek outcome = co_await std::move(peek_op);
    if (auto* r = std::get_if<peek::Rung>(&outcome)) {
      if (auto* h = r->marker.get_if<control::SessionHello>()) {
        hello = std::move(*h);
        break;
      }
      nearby::recv::group_hold::take(sid);
      if (!rx.webrtc) {
        // Refused, so the sender moves on to another rung, peeked for next.
        auto refused = guidance::path_ask::refuse_webrtc_offer(rx.negotiations, sid, in.transport);
        if (!co_await std::move(refused))
          co_return fail(PnError::protocol("could not refuse the server-p2p rung: the control wire failed"));
        continue;
      }
      // Keyed before the answer, so no request of the channel comes before its key.
      if (rx.data_path)
        if (auto keyed = rx.data_path->register_session_key(in.session_id, in.session_key); !keyed)
          co_return fail(keyed.error());
      nearby::recv::webrtc::KexedOffer offer;
      offer.receiver = in.receiver;
      offer.primed = nearby::recv::prime(in.transport, std::move(r->marker), std::move(r->buffered));
      offer.transport = in.transport;
      offer.session_id_text = sid;
      offer.session_key = in.session_key;
      offer.peer_device_id = in.peer_device_id;
      offer.session_template = in.session_template;
      offer.peer_account_id = in.peer_account_id;
      offer.gate = prompt;
      auto answer = nearby::recv::webrtc::answer_kexed_offer(std::move(offer));
      auto answered = co_await std::move(answer);
      if (!answered) co_return fail(answered.error());
      co_return Status{};
    }
    if (std::holds_alternative<peek::NewCandidates>(outcome) || std::holds_alternative<peek::UnknownPeer>(outcome) ||
        std::holds_alternative<peek::QuickShareEnd>(outcome))
      co_return fail(PnError::protocol("out-of-protocol rung peek on a same-account/friend session"));
    if (auto* asked = std::get_if<peek::PeerWifiCaps>(&outcome)) {
      auto served = serve_sender_caps(host, in.peer_device_id, sid, in.transport, std::move(asked->caps), own_token);
      if (auto early = co_await std::move(served)) {
        early_lines = std::move(early);
        in.transport = early_lines;
      }
      continue;
    }
    if (std::holds_alternative<peek::PathHold>(outcome)) {
      guidance::path_ask::hold_negotiation_clock(clock, negotiation, sid);
      continue;
    }
    if (auto* sw = std::get_if<peek::PathSwitch>(&outcome)) {
      guidance::path_ask::hold_negotiation_clock(clock, negotiation, sid);
      guidance::path_ask::PathAskContext ask;
      ask.registry = rx.negotiations;
      ask.clock = rx.clock;
      ask.deadline_ms = *negotiation.deadline_ms;
      ask.wire = in.transport;
      ask.session_id = sid;
      ask.ask = std::move(sw->sw);
      if (auto l = in.receiver.session_listener)
        ask.sink = [l](const std::string& s, const GuidedStep& step) { l->on_guided_step(s, step); };
      ask.local_id = in.local_device_id;
      ask.peer_id = in.peer_device_id;
      ask.adoption_token = own_token;
      auto answered = guidance::path_ask::answer_path_ask(std::move(ask));
      if (co_await std::move(answered)) continue;
      if (in.receiver.session_listener) control_loop::report_path_decision_timeout(*in.receiver.session_listener, sid);
      co_return fail(ErrorKind::PathDecisionTimedOut, std::string(kDecisionTimeout));
    }
    if (auto* e = std::get_if<peek::Expired>(&outcome)) {
      if (!negotiation.deadline_ms) co_return fail(e->error);
      if (in.receiver.session_listener) control_loop::report_path_decision_timeout(*in.receiver.session_listener, sid);
      co_return fail(ErrorKind::PathDecisionTimedOut, std::string(kDecisionTimeout));
    }
    co_return fail(std::get<peek::WireError>(outcome).error);
  }
  // Once the set-aside lines are read, the session goes on on its own wire.
  if (early_lines && early_lines->queued() == 0) in.transport = anchor;

  std::vector<NearbyFileDesc> files;
  if (hello->files)
    for (const auto& w : *hello->files) {
      auto f = session_types::parse_wire(w);
      if (!f) co_return fail(f.error());
      files.push_back(std::move(*f));
    }

  if (prompt) {
    bool declined = true;
    {
      std::optional<sm::PeerTransferSession> row;
      if (rx.table)
        row = sm::arm(rx.table, in.peer_device_id, sm::TransferRole::Receiver, sid,
                      sm::PeerTransferTable::State::AwaitingConsent);
      ConsentRequest req;
      req.session = in.session_template;
      req.file_ids = session_types::offered_file_ids(files);
      req.files = files;
      req.table = rx.table;
      req.peer_name = in.peer_device_id;
      req.registry = rx.consents;
      req.listener = in.receiver.incoming_listener;
      req.session_listener = in.receiver.session_listener;
      req.key = {in.peer_device_id, in.session_id};
      req.session_key = in.session_key;
      req.clock = rx.clock;
      auto wait = await_consent(std::move(req));
      auto answer = co_await std::move(wait);
      if (!answer) co_return fail(answer.error());
      declined = *answer;
    }
    if (declined) {
      // A key registered ahead of the consent goes with the decline.
      if (rx.data_path) rx.data_path->forget_session(in.session_id);
      auto refuse = send_boxed(in.transport, session_types::build_session_ack(sid, false));
      if (auto s = co_await std::move(refuse); !s) co_return fail(s.error());
      co_return Status{};
    }
  }

  // The session: keyed and registered before the acceptance goes out, so no
  // upload exists without its key.
  if (rx.data_path) {
    if (auto keyed = rx.data_path->register_session_key(in.session_id, in.session_key); !keyed) {
      auto refuse = send_boxed(in.transport, admission::refusal_ack(sid, std::string("too-many-sessions")));
      (void)co_await std::move(refuse);
      co_return fail(keyed.error());
    }
    // The offer arrived sealed under the session key, so its key is the
    // peer's; a sender that names none keeps the exchange's key.
    PeerIdentity peer = in.peer_identity;
    if (auto offered = offered_session_pub(*hello)) peer.eph_pub = *offered;
    rx.data_path->register_peer_identity(in.session_id, peer);
  }
  auto record = std::make_shared<ReceiveSessionRecord>();
  record->download_dir = sessions::session_download_dir(rx);
  record->peer_device_id = in.peer_device_id;
  record->listener = in.receiver.session_listener;
  record->handler = rx.file_host;
  record->session_id = in.session_id;
  rx.sessions.lock()->insert_or_assign(sid, record);
  std::shared_ptr<ReceiveHistory> history;
  if (rx.history) {
    // The friend's handle when known, else the sender's device name.
    std::optional<std::string> name = in.session_template.friend_handle;
    if (!name && !in.session_template.sender_name.empty()) name = in.session_template.sender_name;
    history = open_receive_history(*rx.history, in.session_id, in.peer_device_id, in.peer_account_id,
                                               std::move(name), PathClass::LanDirect);
  }
  std::optional<SinkRow> sink_row;
  if (rx.table) {
    sm::PeerTransferTable::Key k{in.peer_device_id, sm::TransferRole::Receiver, sid};
    rx.table->apply(k, sm::PeerTransferTable::State::Active, sid, sm::peer_transfer_cause::kSet);
    sink_row = SinkRow{rx.table, k};
  }
  auto sink = std::make_shared<ReceiveSink>(std::move(sink_row), record, history, rx.interceptor, rx.clock);
  if (rx.data_path) rx.data_path->register_sink(in.session_id, sink);
  sink.reset();
  auto accept = send_boxed(in.transport, session_types::build_session_ack(sid, true));
  if (auto s = co_await std::move(accept); !s) {
    session_types::end_session(rx, in.session_id, false, record.get());
    co_return fail(s.error());
  }

  control_loop::ReceiveControlContext c;
  c.transport = in.transport;
  c.sink = rx.data_path;
  c.session = record;
  c.session_key = in.session_key;
  c.peer_device_id = in.peer_device_id;
  c.pair_state = rx.pair_state;
  c.history = history;
  c.migration = nearby::recv::migration_for(rx, in.transport, in.session_id);
  c.guidance = rx.guidance;
  if (rx.end_quick_share) c.end_quick_share = [end = rx.end_quick_share, peer = in.peer_device_id] { end(peer); };
  // A relay anchor may stay open long after the files are in; the group is
  // kept only while the sender may still be reading over it.
  c.on_settled = [sid, clock = rx.clock, ex = co_await asio::this_coro::executor] {
    asio::co_spawn(ex, nearby::recv::group_hold::release_after(sid, clock, nearby::recv::group_hold::kSettledGrace),
                   asio::detached);
  };
  c.clock = rx.clock;
  auto loop = control_loop::run_receive_control(std::move(c));
  auto result = co_await std::move(loop);
  session_types::end_session(rx, in.session_id, result.has_value(), record.get());
  // A settled session over a kept wire ends at once; its group still goes
  // only after the grace. Any other end lets it go now.
  if (history && history->is_settled())
    asio::co_spawn(co_await asio::this_coro::executor,
                   nearby::recv::group_hold::release_after(sid, rx.clock, nearby::recv::group_hold::kSettledGrace),
                   asio::detached);
  else
    nearby::recv::group_hold::take(sid);
  if (!result) co_return fail(result.error());
  co_return Status{};
}

}  // namespace

bool must_prompt(const ConsentGateVerdict& v, bool is_friend) {
  if (!v.enabled) return true;
  return is_friend && !v.preauth && !(v.auto_accept && v.graph_fresh);
}

asio::awaitable<Status> run_receive_engine(EngineHost& host, ReceiveEngineInput in) {
  NearbyReceiver& rx = *in.receiver.receiver;
  ControlMessage first;
  for (int skipped = 0;; ++skipped) {
    auto recv = recv_control_with_timeout(*rx.clock, recv_boxed(in.transport),
                                          std::chrono::duration_cast<std::chrono::milliseconds>(admission::kFirstMessageLimit));
    auto got = co_await std::move(recv);
    if (!got) co_return fail(got.error());
    if (skipped < kMaxSkippedRetransmits && is_retransmitted_hello(*got, in.session_id_text)) {
      log::debug(log_targets::svc_nearby, {{"session", in.session_id_text.substr(0, 12)}},
                 "skipped a retransmitted KEX hello that raced our ack");
      continue;
    }
    first = std::move(*got);
    break;
  }
  switch (first.kind()) {
    case control::ControlKind::Candidates: {
      auto serve = serve_transfer(host, in);
      co_return co_await std::move(serve);
    }
    case control::ControlKind::ProfileSync:
    case control::ControlKind::SeedEpoch:
      if (in.is_friend) co_return fail(unexpected_first(first.kind_name()));
      [[fallthrough]];
    case control::ControlKind::TransferOffer:
    case control::ControlKind::TransferOfferRespond:
    case control::ControlKind::TransferSeen: {
      auto op = host.hand_over(std::move(first), in.peer_device_id, in.transport);
      co_return co_await std::move(op);
    }
    default:
      co_return fail(unexpected_first(first.kind_name()));
  }
}

asio::awaitable<Status> serve_after_candidates(EngineHost& host, ReceiveEngineInput in) {
  auto serve = serve_transfer(host, in);
  co_return co_await std::move(serve);
}

}  // namespace pn::sessions::recv_engine
