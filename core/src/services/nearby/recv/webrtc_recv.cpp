/*
 * Runs a WebRTC receive from a key-exchanged offer to the end of its session. The offer is checked
 * and turned into an engine, a request handler and a shared state, which are then handed to the
 * serving step. That step answers first, registers the session only once a connection exists, and
 * stays in the completion loop until the transfer ends. The current connection sits in a slot
 * shared with the loop's reoffer callback, so a replacement channel can take over while the
 * session, handler and engine stay the same.
 */
#include "services/nearby/recv/webrtc_recv.hpp"

#include <boost/asio/this_coro.hpp>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "services/nearby/recv/primed.hpp"
#include "services/nearby/recv/webrtc_completion.hpp"
#include "services/sessions/receiver/peer_names.hpp"

namespace pn::nearby::recv::webrtc {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kRecvTarget = "pn::svc::nearby";

// The sender's data channel dropped and it offers a new one: the old
// connection goes first (its receiver stops taking requests), then the
// offer is answered over the same handler, whose engine holds every block
// committed so far, so the sender's stream goes on from there.
asio::awaitable<std::vector<ControlMessage>> answer_again(std::shared_ptr<std::shared_ptr<PeerConnection>> current,
                                                          WebrtcAnsweringService* answering,
                                                          ControlTransportHandle transport,
                                                          std::array<std::uint8_t, 16> session_id,
                                                          std::shared_ptr<ChannelRequestHandler> handler,
                                                          control::WebrtcOffer offer) {
  // Logged before the offer is moved into the primed transport below; only the first 12 characters
  // of the id are written.
  log::info(kRecvTarget, {{"session", offer.session_id.substr(0, 12)}},
            "the sender offers this session a new data channel; answering it");
  // The slot is emptied before the close suspends, so it does not point at a closing connection
  // meanwhile. If the new answer fails, it stays null and the final cleanup has nothing left to
  // close.
  if (auto old = std::exchange(*current, nullptr)) {
    auto closing = old->close();
    co_await std::move(closing);
  }
  auto primed = prime(std::move(transport), ControlMessage(std::move(offer)), {});
  auto answered = co_await answering->answer(primed, session_id, std::move(handler));
  if (!answered) {
    // The sender's establishment times out and it decides what follows.
    log::warn(kRecvTarget, {{"error", answered.error().display()}},
              "the session's new data channel did not open; its control wire stays");
    co_return std::vector<ControlMessage>{};
  }
  *current = std::move(*answered);
  // Messages the new connection has read but nobody has consumed go back to the completion loop,
  // just as the first connection's do through c.unread.
  co_return (*current)->take_unread();
}

}  // namespace

// Builds the record from the receiver's current settings and puts it in the session table under
// the text id. The caller keeps the returned pointer, so the record outlives a later replacement
// in the table.
std::shared_ptr<sessions::ReceiveSessionRecord> register_session(sessions::NearbyReceiver& receiver,
                                                                 const std::string& session_id_text,
                                                                 const std::array<std::uint8_t, 16>& session_id,
                                                                 const std::string& peer_device_id) {
  auto record = std::make_shared<sessions::ReceiveSessionRecord>();
  record->download_dir = sessions::session_download_dir(receiver);
  record->peer_device_id = peer_device_id;
  record->listener = receiver.session_listener;
  record->handler = receiver.file_host;
  record->session_id = session_id;
  std::shared_ptr<sessions::ReceiveSessionRecord> earlier;
  {
    // Lookup and replacement share one lock scope, so no other thread sees the id missing in
    // between. The old record is moved out first; otherwise the overwrite could run its destructor
    // with the lock held.
    auto table = receiver.sessions.lock();
    if (auto it = table->find(session_id_text); it != table->end()) earlier = std::move(it->second);
    table->insert_or_assign(session_id_text, record);
  }
  return record;  // `earlier` goes here, outside the lock
}

std::shared_ptr<transfer::InbandEngine> new_inband_handler(std::shared_ptr<transfer::OutOfBandHandler> delegate,
                                                           const std::array<std::uint8_t, 16>& session_id) {
  transfer::InbandEngine::Options o;
  o.session_id = session_id;
  o.out_of_band = std::move(delegate);
  // The session id is set twice on purpose: once as the engine's own and once as the context that
  // its delegate receives.
  o.delegate_context = session_id;
  // No partial directory: nothing to create, so this cannot fail.
  return *transfer::InbandEngine::create(std::move(o));
}

std::shared_ptr<transfer::InbandEngine> new_inband_handler(sessions::NearbyReceiver& receiver,
                                                           const std::array<std::uint8_t, 16>& session_id) {
  return new_inband_handler(receiver.inband_delegate, session_id);
}

// The session state is taken by value, so it lives in the coroutine frame and the references and
// raw pointer into it hold across every suspension.
asio::awaitable<Result<bool>> serve_answered(AnsweredSession s) {
  auto& rx = *s.receiver;
  // The handler is passed as a copy because the reoffer callback below needs the same one for
  // later channels.
  auto answering = s.answering->answer(s.primed, s.session_id, s.handler);
  auto connection = co_await std::move(answering);
  if (!connection) co_return fail(connection.error());
  // The channel the session runs on now; a new offer replaces it.
  auto current = std::make_shared<std::shared_ptr<PeerConnection>>(std::move(*connection));

  auto record = register_session(rx, s.session_id_text, s.session_id, s.peer_device_id);
  completion::CompletionInputs c;
  c.budget = completion::kBudget;
  c.transport = s.transport;
  c.listener = rx.session_listener;
  c.shared = s.shared;
  c.engine = s.engine;
  c.host = rx.file_host;
  c.download_dir = record->download_dir;
  c.session_key = s.session_key;
  c.record = record;
  // Left empty when the receiver has no such hook. The callback holds copies of the hook and the
  // peer id, so it does not depend on this frame.
  if (rx.end_quick_share) c.end_quick_share = [end = rx.end_quick_share, peer = s.peer_device_id] { end(peer); };
  c.clock = rx.clock;
  // Must run before the loop starts, so that requests which arrived during the answer are handed
  // over and not lost. A null connection simply leaves the list empty.
  if (*current) c.unread = (*current)->take_unread();
  // The lambda is not a coroutine itself: it copies its captures into answer_again's parameters,
  // so the running coroutine does not rely on the closure staying alive.
  c.reoffer = [current, answering_service = s.answering, transport = s.transport, session_id = s.session_id,
               handler = s.handler](control::WebrtcOffer offer) -> asio::awaitable<std::vector<ControlMessage>> {
    return answer_again(current, answering_service, transport, session_id, handler, std::move(offer));
  };
  auto loop = completion::run_completion(std::move(c));
  Result<bool> result = co_await std::move(loop);

  // Closes whichever connection is current now, the first or a later replacement. This runs for a
  // failed loop result too, since the result is only returned at the end.
  if (auto last = std::exchange(*current, nullptr)) {
    auto closing = last->close();
    co_await std::move(closing);
  }
  // Files the loop left without an outcome become "sender-disconnected".
  if (s.shared->history && s.shared->history->has_files()) s.shared->history->close();
  // has_value() tells whether the loop returned without an error, not whether its flag is true: a
  // result holding false still passes true here.
  sessions::session_types::end_session(rx, s.session_id, result.has_value());
  co_return result;
}

asio::awaitable<Result<bool>> answer_kexed_offer(KexedOffer offer) {
  // Sixteen bytes need 32 hex digits, so both the decoding and the text length are checked. The
  // text itself later serves as the session table key, next to the decoded bytes.
  auto sid = encoding::from_hex_array<16>(offer.session_id_text);
  if (!sid || offer.session_id_text.size() != 32)
    co_return fail(PnError::protocol("bad session id for same-account webrtc recv"));
  auto rx = offer.receiver.receiver;
  if (!rx || !rx->webrtc)
    co_return fail(PnError::protocol("server-p2p rung is not available on this receiver (no WebRTC answering service)"));
  log::info(kRecvTarget, {{"gate", offer.gate ? "true" : "false"}}, "answering kex-ed webrtc offer (server-p2p)");

  auto shared = std::make_shared<handlers::WebrtcRecvShared>();
  // Without a history store shared->history stays empty, which is why serve_answered tests it
  // before use.
  if (rx->history) {
    auto names = sessions::peer_names(offer.session_template, offer.peer_account_id);
    std::optional<std::string> display;
    // An empty name becomes an absent one, so the history can tell "no name" from a name.
    if (!names.display_name.empty()) display = names.display_name;
    shared->history = sessions::open_receive_history(*rx->history, *sid, offer.peer_device_id,
                                                                 names.account_id, std::move(display),
                                                                 PathClass::ServerP2p);
  }
  auto engine = new_inband_handler(*rx, *sid);
  // Engine and shared state are copied here, not moved, because the completion loop works on the
  // same two objects through the AnsweredSession.
  handlers::HandlerCommon common{offer.session_template, *sid, engine, shared};
  std::shared_ptr<ChannelRequestHandler> handler;
  // With the gate, the handler gets what it needs to ask the user, including the consent registry
  // and the executor of this coroutine. Without it, files go ahead with only the session listener
  // informed.
  if (offer.gate) {
    handlers::ConsentGate gate;
    gate.session = offer.session_template;
    gate.peer_device_id = offer.peer_device_id;
    gate.quick_share = offer.quick_share;
    gate.registry = rx->consents;
    gate.listener = offer.receiver.incoming_listener;
    gate.table = rx->table;
    gate.session_key = offer.session_key;
    gate.clock = rx->clock;
    auto executor = co_await asio::this_coro::executor;
    handler = handlers::make_gated_handler(std::move(common), std::move(gate), std::move(executor));
  } else {
    handler = handlers::make_ungated_handler(std::move(common), offer.receiver.session_listener);
  }

  AnsweredSession s;
  s.receiver = rx;
  // A raw pointer: the receiver held in s.receiver owns the service, so the two must travel
  // together.
  s.answering = rx->webrtc.get();
  s.primed = std::move(offer.primed);
  s.transport = std::move(offer.transport);
  s.session_id_text = offer.session_id_text;
  s.session_id = *sid;
  s.peer_device_id = offer.peer_device_id;
  s.session_key = offer.session_key;
  s.handler = std::move(handler);
  s.shared = std::move(shared);
  s.engine = std::move(engine);
  auto serve = serve_answered(std::move(s));
  co_return co_await std::move(serve);
}

}  // namespace pn::nearby::recv::webrtc
