// The listener of a kept BLE link and the dispatcher of its lines: each line
// goes to a handshake or a service by its family, its kind, the conn's
// authentication and the peer's relation, or is dropped with a log line.
#include "wires/ble/post_pairing.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "wires/ble/service.hpp"

namespace pn::wires::ble {

namespace {

std::string cut16(std::string_view s) { return std::string(s.substr(0, 16)); }

constexpr std::array kSameAccountVerbs = {
    ControlKind::RosterSync,   ControlKind::ProfileSync,        ControlKind::ClipboardUpdate,
    ControlKind::ClipboardHello, ControlKind::ClipboardFetch,   ControlKind::ClipboardPull,
    ControlKind::ClipboardPullReply, ControlKind::SeedEpoch,    ControlKind::AccountRotate,
};

bool starts_session(std::string_view line) {
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return false;
  auto it = json.find("type");
  if (it == json.end() || !it->is_string()) return false;
  const auto& type = it->get_ref<const std::string&>();
  return type == "candidates" || type == "session-hello" || type == "sealed";
}

}  // namespace

void PostPairingEntry::End::finish() {
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_all();
}

bool PostPairingEntry::End::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return ended.wait_for(lock, limit, [&] { return done; });
}

LineFamily classify_reused_line(std::string_view line) {
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return LineFamily::Other;
  auto it = json.find("type");
  if (it == json.end() || !it->is_string()) return LineFamily::Other;
  const auto& type = it->get_ref<const std::string&>();
  if (type.starts_with("nearby-pair-")) return LineFamily::Pairing;
  if (type.starts_with("quick-code-")) return LineFamily::QuickCode;
  if (type.size() > 6 && type.starts_with("enroll-")) return LineFamily::Enrollment;
  return LineFamily::Other;
}

bool is_same_account_verb(ControlKind kind) {
  return std::find(kSameAccountVerbs.begin(), kSameAccountVerbs.end(), kind) != kSameAccountVerbs.end();
}

bool BleControlService::listener_armed(const std::string& conn) {
  auto table = listeners_.lock();
  auto it = table->find(conn);
  return it != table->end() && it->second.cancel != nullptr;
}

void BleControlService::arm_listener(const std::string& conn, const std::string& peer_id, bool handshake) {
  auto raw = raw_conn(conn);
  if (!raw) return;
  auto cancel = std::make_shared<async_runtime::Notify>();
  // Armed with the entry: a cancel before the task first runs still counts.
  const auto ticket = cancel->arm();
  auto end = std::make_shared<PostPairingEntry::End>();
  {
    auto table = listeners_.lock();
    if (auto it = table->find(conn); it != table->end()) {
      // A listener reads the conn already, or a send holds its lines.
      if (it->second.cancel || !it->second.lease.expired()) return;
    }
    (*table)[conn] = PostPairingEntry{cancel, end, peer_id, handshake, {}};
  }
  spawn_task(run_listener(weak_from_this(), conn, peer_id, std::move(raw), std::move(cancel), ticket, std::move(end), handshake));
}

void BleControlService::give_up_link(const std::string& conn) {
  cancel_listener(conn);
  teardown_control_wire(conn, false);
}

void BleControlService::cancel_listener(const std::string& conn) {
  std::shared_ptr<async_runtime::Notify> cancel;
  {
    auto table = listeners_.lock();
    if (auto it = table->find(conn); it != table->end()) {
      cancel = std::move(it->second.cancel);
      table->erase(it);
    }
  }
  if (cancel) cancel->notify_all();
}

bool BleControlService::relation_worth_listening(const std::string& peer_id) {
  if (peers_->transfer_running(peer_id)) return true;
  const PeerRelation r = peers_->relation(peer_id);
  return r == PeerRelation::OwnAccount || r == PeerRelation::Friend || r == PeerRelation::Paired;
}

boost::asio::awaitable<void> BleControlService::run_listener(std::weak_ptr<BleControlService> weak,
                                                            std::string conn, std::string peer_id,
                                                            std::shared_ptr<BleRawConn> raw,
                                                            std::shared_ptr<async_runtime::Notify> cancel,
                                                            async_runtime::Notify::Ticket ticket,
                                                            std::shared_ptr<PostPairingEntry::End> end,
                                                            bool handshake) {
  // A send waiting to take the conn learns of every way out of the loop.
  struct Finished {
    std::shared_ptr<PostPairingEntry::End> end;
    ~Finished() { end->finish(); }
  } finished{end};
  // Stops the listener and clears its entry, unless a newer one took the conn.
  auto clear = [&] {
    if (auto self = weak.lock()) {
      auto table = self->listeners_.lock();
      if (auto it = table->find(conn); it != table->end() && it->second.cancel == cancel) table->erase(it);
    }
  };
  log::info(log_targets::wire_ble, {{"conn", cut16(conn)}, {"peer", cut16(peer_id)}},
            "post-pairing wire listener armed");
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (!handshake && !self->relation_worth_listening(peer_id)) {
        log::info(log_targets::wire_ble, {{"conn", cut16(conn)}, {"peer", cut16(peer_id)}},
                  "peer no longer paired \u2014 stopping the post-pairing listener");
        clear();
        co_return;
      }
      if (self->raw_conn(conn) != raw) {
        log::info(log_targets::wire_ble, {{"conn", cut16(conn)}, {"peer", cut16(peer_id)}},
                  "post-pairing listener stopping \u2014 the raw transport was already gone at the top of the loop");
        clear();
        co_return;
      }
    }
    // One wake-up for the cancel and the next line: a yield takes no line
    // off the queue, so the send that took the conn reads every line.
    const auto& queue = raw->inbound();
    std::optional<std::string> line;
    bool yielded = false;
    for (;;) {
      if ((yielded = cancel->fired_since(ticket))) break;
      const auto changed = queue->arm();
      if ((line = queue->try_next()) || queue->closed()) break;
      auto wakeup = std::make_shared<async_runtime::Wakeup>(co_await boost::asio::this_coro::executor);
      cancel->subscribe(ticket, wakeup);
      queue->subscribe(changed, wakeup);
      auto woken = wakeup->wait();
      if (!co_await std::move(woken)) break;
    }
    if (yielded) {
      log::info(log_targets::wire_ble, {{"conn", cut16(conn)}, {"peer", cut16(peer_id)}},
                "post-pairing listener yielding the conn to the send path");
      clear();
      co_return;
    }
    if (!line) {
      log::info(log_targets::wire_ble,
                {{"conn", cut16(conn)}, {"err", PnError(ErrorKind::Transport, "ble raw closed").display()}},
                "post-pairing wire read ended");
      clear();
      co_return;
    }
    auto self = weak.lock();
    if (!self) co_return;
    // A peer-dialled link learns its peer from the handshake that proves it.
    const std::string peer = handshake ? self->peer_for_conn(conn) : peer_id;
    // A line that starts a session holds the conn until the session ends.
    const LineFamily family = classify_reused_line(*line);
    end->serving.store(family == LineFamily::Other && starts_session(*line));
    auto dispatched = co_await self->dispatch_line(conn, peer, raw, std::move(*line));
    end->serving.store(false);
    if (!dispatched && family == LineFamily::Other)
      log::warn(log_targets::wire_ble, {{"conn", cut16(conn)}, {"error", dispatched.error().display()}},
                "incoming BLE control line dropped \u2014 no transfer was served");
    else if (!dispatched)
      log::warn(log_targets::wire_ble,
                {{"conn", cut16(conn)}, {"peer", cut16(peer)}, {"err", dispatched.error().display()}},
                "post-pairing BLE session ended");
    if (self->raw_conn(conn) != raw) {
      log::info(log_targets::wire_ble, {{"conn", cut16(conn)}, {"peer", cut16(peer_id)}},
                "post-pairing listener stopping \u2014 the raw transport went away after a dispatch");
      clear();
      co_return;
    }
  }
}

boost::asio::awaitable<Status> BleControlService::pump_pairing_line(std::string conn, std::shared_ptr<BleRawConn> raw,
                                                                    std::string line) {
  log::info(log_targets::wire_ble, {{"conn", cut16(conn)}},
            "a pairing-family line arrived on a reused conn \u2014 handing it to the pairing pump");
  auto pairing = lines_.handler<PairingHandler>();
  if (!pairing) co_return Status{};
  using namespace boost::asio::experimental::awaitable_operators;
  std::shared_ptr<Clock> clock = clock_;
  auto pump = pairing->pairing_line(conn, raw, std::move(line));
  auto budget = clock->sleep_for(std::chrono::milliseconds(timings_.pairing_consent_ms));
  auto raced = co_await (std::move(pump) || std::move(budget));
  if (raced.index() == 1)
    log::warn(log_targets::wire_ble, {{"conn", cut16(conn)}},
              "abandoning a pairing handshake on a reused conn: no answer within the consent budget");
  co_return Status{};
}

// Each line goes to one handler (or is dropped here) and the listener reads
// the next line once that handler returns.
boost::asio::awaitable<Status> BleControlService::dispatch_line(std::string conn, std::string peer_id,
                                                                std::shared_ptr<BleRawConn> raw, std::string line) {
  const LineFamily family = classify_reused_line(line);
  if (family == LineFamily::QuickCode) {
    auto quick = lines_.handler<QuickShareHandler>();
    if (!quick) co_return Status{};
    // The seeker's line after the answer (its quick-send hello) is the
    // pairing pump's; without one in time the conn is read as before.
    auto answered = quick->quick_code_line(conn, raw, std::move(line));
    auto next = co_await std::move(answered);
    if (!next) co_return Status{};
    auto pumped = pump_pairing_line(std::move(conn), std::move(raw), std::move(*next));
    co_return co_await std::move(pumped);
  }
  if (family == LineFamily::Pairing) {
    auto pumped = pump_pairing_line(std::move(conn), std::move(raw), std::move(line));
    co_return co_await std::move(pumped);
  }
  if (family == LineFamily::Enrollment) {
    auto enroll = lines_.handler<EnrollmentHandler>();
    if (!enroll) co_return Status{};
    auto served = enroll->enrollment_line(conn, raw, std::move(line));
    co_return co_await std::move(served);
  }
  const std::string peer = book_->peer_for_conn(conn).value_or(peer_id.empty() ? conn : peer_id);
  auto parsed = ControlMessage::decode_line(line);
  if (!parsed) {
    log::info(log_targets::wire_ble, {{"conn", cut16(conn)}}, "skipping an undecodable line on a reused conn");
    co_return Status{};
  }
  const ControlMessage& msg = *parsed;
  if (is_same_account_verb(msg.kind())) {
    if (auto account = authenticated_peer(conn)) {
      log::warn(log_targets::wire_ble, {{"account", account->substr(0, 8)}, {"kind", std::string(msg.kind_name())}},
                "refusing a same-account control verb on a FRIEND-authenticated BLE wire");
      co_return fail(ErrorKind::VerificationFailed,
                     "{} is a same-account verb and this wire was authenticated by a pinned friend", msg.kind_name());
    }
  }
  const bool authenticated = is_authenticated(conn);
  switch (msg.kind()) {
    case ControlKind::SessionHello: {
      const bool certless = msg.get_if<control::SessionHello>()->device_cert.empty();
      if (authenticated) {
        if (certless)
          log::warn(log_targets::wire_ble, {{"conn", cut16(conn)}},
                    "DROPPING plaintext session-hello on an AUTHENTICATED conn (sealed-required post-VERIFIED — the "
                    "hello must ride the control seal)");
        else
          log::warn(log_targets::wire_ble, {{"conn", cut16(conn)}},
                    "DROPPING cert-bearing session-hello on an AUTHENTICATED conn (a re-KEX would replace this link's "
                    "seal key while the peer keeps the old one)");
        co_return Status{};
      }
      if (!certless) {
        auto cert = lines_.handler<CertLinkHandler>();
        if (!cert) co_return Status{};
        auto answered = cert->cert_hello(conn, raw, std::move(line));
        co_return co_await std::move(answered);
      }
      log::info(log_targets::wire_ble, {{"conn", cut16(conn)}, {"peer", cut16(peer)}}, "session-hello received");
      auto transfers = lines_.handler<TransferHandler>();
      if (!transfers) co_return Status{};
      auto handled = transfers->session_hello(conn, raw, std::move(line));
      co_return co_await std::move(handled);
    }
    case ControlKind::Candidates: {
      const auto& c = *msg.get_if<control::Candidates>();
      auto transfers = lines_.handler<TransferHandler>();
      if (transfers && transfers->own_outbound_send(c.session_id)) {
        log::info(log_targets::wire_ble, {{"conn", cut16(conn)}},
                  "candidates for our OWN active outbound send arrived on the post-pairing listener — dropping (it "
                  "is the peer's reply, not a new inbound)");
        co_return Status{};
      }
      log::info(log_targets::wire_ble, {{"conn", cut16(conn)}, {"peer", cut16(peer)}},
                "candidates line received — handing it to the receive driver");
      if (!transfers) co_return Status{};
      auto handed = transfers->candidates(conn, peer, raw, msg);
      co_return co_await std::move(handed);
    }
    case ControlKind::Sealed: {
      auto transfers = lines_.handler<TransferHandler>();
      if (!transfers) co_return Status{};
      auto opened = transfers->sealed_line(conn, peer, raw, msg.get_if<control::SealedEnvelope>()->frame, authenticated);
      co_return co_await std::move(opened);
    }
    case ControlKind::UnknownPeer:
      if (pairing_proven(conn)) {
        log::warn(log_targets::wire_ble, {{"conn", cut16(conn)}, {"peer", cut16(peer)}},
                  "peer replied unknown-peer on a PAIRING-PROVEN conn \u2014 downgrading the stale pairing");
        auto pair_state = lines_.handler<PairStateHandler>();
        co_return pair_state ? pair_state->unknown_peer_nack(peer, conn) : Status{};
      }
      log::info(log_targets::wire_ble, {{"conn", cut16(conn)}},
                "ignoring unknown-peer (AR-1: the peer has not proven the PAIRING key on this connection \u2014 NOT "
                "downgrading)");
      co_return Status{};
    case ControlKind::ReconnectHello:
      if (peers_->transfer_running(peer) || peers_->relation(peer) == PeerRelation::Paired) {
        log::info(log_targets::wire_ble, {{"peer", cut16(peer)}},
                  "reconnect-hello from a paired peer \u2014 record present, ignoring");
        co_return Status{};
      }
      log::warn(log_targets::wire_ble, {{"peer", cut16(peer)}},
                "reconnect-hello but NO pairing record \u2014 replying with the unknown-peer NACK");
      (void)raw->send_message(ControlMessage(control::UnknownPeer{""}));
      co_return fail(ErrorKind::Protocol, "reconnect-hello from a peer with no pairing record \u2014 sent unknown-peer NACK");
    case ControlKind::ReconnectChallenge:
      co_return answer_reconnect_challenge(conn, *msg.get_if<control::ReconnectChallenge>());
    case ControlKind::ReconnectProof:
      verify_reconnect_proof(conn, peer_id, msg.get_if<control::ReconnectProof>()->proof);
      co_return Status{};
    case ControlKind::PairState:
      if (auto pair_state = lines_.handler<PairStateHandler>())
        pair_state->pair_state_line(conn, peer, raw, msg, authenticated);
      co_return Status{};
    case ControlKind::FriendDial: {
      if (authenticated) {
        log::warn(log_targets::wire_ble, {{"conn", cut16(conn)}},
                  "DROPPING friend-dial pre-hello on an AUTHENTICATED conn (the peer on this conn is already "
                  "established)");
        co_return Status{};
      }
      log::debug(log_targets::wire_ble, {{"conn", cut16(conn)}, {"tag", msg.get_if<control::FriendDial>()->tag}},
                 "friend-dial pre-hello received");
      auto cert = lines_.handler<CertLinkHandler>();
      auto gate = cert ? cert->friend_dial_gate() : nullptr;
      if (!gate) co_return Status{};
      auto live = [this](const std::string& c) { return has_conn(c); };
      auto go = check_friend_dial(friend_dials_served_, *gate, conn, *msg.get_if<control::FriendDial>(), live);
      if (!go) co_return Status{};
      auto answered = cert->friend_dial(conn, raw, std::move(*go));
      co_return co_await std::move(answered);
    }
    case ControlKind::QuickShareEnd:
      log::warn(log_targets::wire_ble, {{"conn", cut16(conn)}},
                "DROPPING a plaintext quick-share-end: this line ends a session AND drops a radio link, so it is "
                "accepted only as a sealed carrier (QSE-1)");
      co_return Status{};
    default: break;
  }
  log::info(log_targets::wire_ble, {{"conn", cut16(conn)}, {"kind", std::string(msg.kind_name())}},
            "skipping a stale post-session control line on a reused conn");
  co_return Status{};
}

}  // namespace pn::wires::ble
