// The receiving end of the offer service: the inbox, the prompt's time to
// live, automatic accepts, answers, dismissals and re-prompts.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/panic.hpp"
#include "domain/record/record.hpp"
#include "obs/log/log.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/thread/os_thread.hpp"
#include "session/offers/offer_service.hpp"
#include "services/friends/contact_store.hpp"

namespace pn::offers {

namespace asio = boost::asio;

namespace {

std::string first8(std::string_view s) { return std::string(s.substr(0, 8)); }

// True for an empty string as well, so callers have to check the length themselves.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The group of a shown offer: none unless its id is 16 or 32 lowercase hex
// characters; the name cut to 256 bytes on a character boundary.
std::optional<GroupTag> sanitize_group(const std::optional<offer_seal::PlainGroup>& group) {
  if (!group) return std::nullopt;
  if ((group->id.size() != 16 && group->id.size() != 32) || !is_lower_hex(group->id)) return std::nullopt;
  std::string name = group->name;
  if (name.size() > 256) {
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte. With a
    // three-byte character at bytes 255 to 257, byte 256 is a continuation and byte 255 is a lead
    // byte, so the name is cut to 255 bytes and the character goes whole.
    std::size_t cut = 256;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return GroupTag{group->id, std::move(name)};
}

// The payload's hash is part of the key, so a payload that failed to open does not block a
// different one that arrives under the same offer id.
std::string blob_key(const std::string& offer_id, const std::vector<std::uint8_t>& blob) {
  return offer_id + ":" + encoding::to_hex(crypto::sha256(blob));
}

}  // namespace

void OfferService::load_answers(AnsweredOffers answers) {
  auto store = answers_.lock();
  store->clear();
  for (auto& [id, a] : answers) store->insert(id, a);
}

bool OfferService::answered(const std::string& offer_id) { return answers_.lock()->contains(offer_id); }

bool OfferService::has_pending_offer_sender(const std::string& offer_id) { return senders_.lock()->contains(offer_id); }

// ---- receiving ---------------------------------------------------------------------------

void OfferService::on_wire_transfer_offer(const control::TransferOffer& line, const std::string& peer_device_id,
                                          const std::optional<std::string>& peer_account) {
  // Only the lengths are logged here, because the strings themselves are over the cap.
  if (line.offer_id.size() > 64 || line.from_account.size() > 128) {
    log::warn(kTarget,
              {{"offer_id_len", std::to_string(line.offer_id.size())},
               {"from_account_len", std::to_string(line.from_account.size())}},
              "dropping offer: offer_id/from_account exceeds length cap");
    return;
  }
  auto blob = encoding::base64url_decode(line.sealed_payload);
  if (!blob) {
    log::warn(kTarget, {{"offer", line.offer_id}}, "dropping offer: sealed payload is not valid base64url");
    return;
  }
  // The flag on the line is just a claim; it counts only when the peer is one of this account's
  // own devices. Otherwise the line is handled as an ordinary offer and has to pass the account
  // check below.
  bool delegated = false;
  if (line.delegated) {
    delegated = static_cast<bool>(parts_.relations->check_own_device(peer_device_id));
    if (!delegated)
      log::warn(kTarget, {{"offer", line.offer_id}},
                "ignoring `delegated` on an offer from a non-roster peer (never auto-accepts)");
  }
  // A delegated line is exempt because it names the original sender's account, not that of the
  // device which forwarded it.
  if (!delegated && (!peer_account || *peer_account != line.from_account)) {
    log::warn(kTarget, {{"offer", line.offer_id}},
              "dropping offer: `from_account` does not match the authenticated peer's account");
    return;
  }
  ReceivedOffer offer{line.offer_id, line.from_account, std::move(*blob), static_cast<std::int64_t>(line.total_size)};
  if (!delegated) {
    inbox_receive(std::move(offer), true, peer_device_id);
    return;
  }
  const std::string id = line.offer_id;
  // The target and peer-device checks are off for a forwarded offer: its payload names the
  // original sender's device and may target the device that redirected it. This call comes before
  // the thread starts so that the sender and account are on record when the answer looks for them.
  inbox_receive(std::move(offer), false, std::nullopt);
  // The answer blocks on the server, so it gets a thread of its own and the wire handler can
  // return.
  auto thread = spawn_os_thread("pn-offer-delegated", [weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (!self) return;
    if (auto r = self->respond_transfer_offer(id, true, std::nullopt); !r)
      log::warn(kTarget, {{"offer", id}, {"error", r.error().display()}}, "delegated offer accept failed");
  });
  if (!thread) panic("failed to spawn thread");
  thread->detach();
}

bool OfferService::take_pending_offer(ReceivedOffer offer) {
  // False means that the service is not running and the offer was not looked at. An offer that was
  // examined and dropped still gives true.
  if (!running_) return false;
  // As the pushes are: a longer id is nobody's to show.
  if (offer.offer_id.empty() || offer.offer_id.size() > kMaxListedIdBytes || offer.from_account.empty() ||
      offer.from_account.size() > kMaxListedIdBytes) {
    log::warn(kTarget,
              {{"offer_id_len", std::to_string(offer.offer_id.size())},
               {"from_account_len", std::to_string(offer.from_account.size())}},
              "dropping listed offer: offer_id/from_account outside the length cap");
    return true;
  }
  // The offer comes from a listing, so there is no authenticated peer to compare with, but the
  // check for the target device still applies.
  inbox_receive(std::move(offer), true, std::nullopt);
  return true;
}

// Runs an offer through its checks, then records what an answer will need, shows the prompt and
// starts its timer. The cheap lookups come before the payload is opened. The id enters seen_ only
// when the offer is shown or its sender is refused, so an offer that arrives with no listener or
// no account can still be shown when it comes again. A payload that cannot be read is remembered
// by its own key instead.
void OfferService::inbox_receive(ReceivedOffer offer, bool direct, std::optional<std::string> peer_device) {
  const std::string& id = offer.offer_id;
  auto listener = parts_.book->listener();
  if (!listener) return;
  if (seen_.lock()->contains(id)) return;
  if (answered(id)) return;
  const std::string junk_key = blob_key(id, offer.blob);
  if (unopenable_.lock()->contains(junk_key)) return;
  auto own = parts_.context->own_account();
  if (!own) return;
  Result<offer_seal::OfferPlaintext> plain = fail(PnError::internal("unopened"));
  if (auto opened = offer_seal::open_offer_payload(own->account_seed.span(), offer.blob); !opened)
    plain = fail(opened.error());
  else
    plain = offer_seal::read_plaintext(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  if (!plain) {
    log::warn(kTarget, {{"offer", id}, {"error", plain.error().display()}}, "dropping undecryptable offer");
    unopenable_.lock()->insert(junk_key);
    return;
  }
  // The sending device a local lane names must be the one that proved
  // itself on that lane; one the server lists must not be another
  // account's. Answers and the receive subscription go to it.
  if (peer_device && plain->sender_device_id != *peer_device) {
    log::warn(kTarget, {{"offer", id}, {"device", first8(*peer_device)}},
              "dropping offer: its sender_device_id is not the authenticated peer");
    return;
  }
  // Only a known mismatch drops the offer; a device with no known account passes.
  if (auto of = parts_.relations->account_of_device(plain->sender_device_id); of && *of != offer.from_account) {
    log::warn(kTarget, {{"offer", id}, {"device", first8(plain->sender_device_id)}},
              "dropping offer: its sender_device_id belongs to another account");
    return;
  }
  // The server lists an offer to this account to each of its devices, the
  // one that made it too: that one is not asked about its own offer.
  if (plain->sender_device_id == own->device_id) return;
  // The offer is not marked as seen here, so a copy that this device later receives by delegation
  // can still be shown.
  if (direct && plain->target_device && *plain->target_device != own->device_id) {
    log::debug(kTarget, {{"offer", id}, {"target_device", *plain->target_device}, {"from", offer.from_account}},
               "offer targets another device of this account — not surfaced here");
    return;
  }
  // Nothing of a blocked account, or of one whose friendship ended here,
  // reaches the user; it is not opened again at the next listing.
  const AccountRelation relation = parts_.relations->account_relation(offer.from_account);
  const bool blocked = relation.kind == AccountRelation::Kind::Contact && relation.contact &&
                       relation.contact->level == ContactLevel::Blocked;
  if (blocked || relation.ended) {
    if (blocked)
      log::info(kTarget, {{"offer", id}, {"from", first8(offer.from_account)}},
                "dropping offer: its sender is blocked on this device");
    else
      log::info(kTarget, {{"offer", id}, {"from", first8(offer.from_account)}},
                "dropping offer: its sender is no longer a friend of this account");
    seen_.lock()->insert(id);
    return;
  }
  // This insert is the deciding test. The same offer can arrive over two lanes at once and both
  // can pass the earlier lookup, but only the one whose insert succeeds goes on to prompt.
  if (!seen_.lock()->insert(id)) return;
  // A negative size is shown as 0; converted directly, -1 would become 18446744073709551615.
  const std::uint64_t total = offer.total_size < 0 ? 0 : static_cast<std::uint64_t>(offer.total_size);
  {
    // Sender, account and frame are stored before the listener is called, since an answer may come
    // as soon as the prompt is up. The two locks are held together so that both entries appear as
    // a pair.
    auto senders = senders_.lock();
    auto froms = from_accounts_.lock();
    senders->insert(id, plain->sender_device_id);
    froms->insert(id, offer.from_account);
  }
  // Kept in case the user redirects the offer. The payload stays sealed as it came, and the
  // delegated flag is what makes the destination answer the offer itself, once it has recognised
  // this device as one of its own account.
  control::TransferOffer frame;
  frame.offer_id = id;
  frame.from_account = offer.from_account;
  frame.sealed_payload = encoding::base64url_encode(offer.blob);
  frame.total_size = total;
  frame.delegated = true;
  frames_.lock()->insert(id, std::move(frame));
  IncomingOffer shown;
  shown.offer_id = id;
  shown.from_account = offer.from_account;
  shown.from_display_name = parts_.context->display_name(offer.from_account);
  for (const auto& f : plain->files) shown.files.push_back(OfferFile{f.name, f.size});
  shown.total_size = total;
  shown.group = sanitize_group(plain->group);
  const bool auto_ok = parts_.context->auto_accept_allowed(offer.from_account);
  listener->on_incoming_offer(std::move(shown));

  // An answer given while the listener is being called comes before this timer is stored and
  // cannot abort it. The timer then runs out harmlessly, as dismiss_or_reprompt returns for an
  // answered offer.
  auto task = parts_.runtime->spawn(offer_ttl_task(weak_from_this(), parts_.clock, id));
  {
    auto tasks = ttl_tasks_.lock();
    // Finished timers are cleared first so that they do not count toward the cap. If it is still
    // full, the new timer is aborted and this prompt does not expire by itself.
    tasks->erase_if([](const auto& entry) { return entry.second.is_finished(); });
    if (tasks->size() < kRegistryCap || tasks->contains(id))
      tasks->insert(id, std::move(task));
    else
      task.abort();
  }
  // Comes last so that the prompt is up and the timer stored by the time record_answer looks for a
  // timer to abort.
  if (auto_ok) auto_accept(id);
}

// The coroutine outlives its caller, so it takes its arguments by value. It holds the service
// weakly, so a sleeping timer does not keep the service alive, and a sleep that reports false ends
// it without an expiry.
asio::awaitable<void> OfferService::offer_ttl_task(std::weak_ptr<OfferService> weak, std::shared_ptr<Clock> clock,
                                                   std::string offer_id) {
  if (!co_await clock->sleep_for(kOfferTtl)) co_return;
  if (auto self = weak.lock()) self->dismiss_or_reprompt(offer_id, "expired");
}

// Accepts on a worker thread while a watchdog coroutine waits for the outcome or the time limit.
// The watchdog, not the worker, gives the slot back, so each started accept returns its slot once.
void OfferService::auto_accept(const std::string& offer_id) {
  if (answered(offer_id)) return;
  // fetch_add returns the count before the addition, so when the limit is already in flight the
  // newcomer sees it and takes its own increment back. Adding first leaves no gap between test and
  // claim for two threads to slip through.
  if (auto_accepts_->fetch_add(1) >= kMaxAutoAccepts) {
    auto_accepts_->fetch_sub(1);
    log::warn(kTarget, {{"offer", offer_id}},
              "auto-accept skipped: too many responds in flight (offer stays for manual accept)");
    return;
  }
  // Shared by worker and watchdog, as either may finish last.
  struct Outcome {
    explicit Outcome(asio::any_io_executor ex) : wakeup(std::make_shared<async_runtime::Wakeup>(std::move(ex))) {}
    Mutex<std::optional<Status>> result{"auto-accept outcome lock"};
    std::shared_ptr<async_runtime::Wakeup> wakeup;
  };
  auto outcome = std::make_shared<Outcome>(parts_.runtime->executor());
  auto worker = spawn_os_thread("pn-offer-auto", [weak = weak_from_this(), offer_id, outcome] {
    auto self = weak.lock();
    if (!self) {
      // Waking even without a result frees the slot at once instead of after the full time limit.
      outcome->wakeup->wake();
      return;
    }
    Status r = self->respond_transfer_offer(offer_id, true, std::nullopt);
    *outcome->result.lock() = std::move(r);
    // The wake comes after the result is stored, so the watchdog finds it when it looks.
    outcome->wakeup->wake();
  });
  if (!worker) panic("failed to spawn thread");
  worker->detach();
  // Takes parameters and captures nothing: a coroutine lambda's captures live in the closure
  // object, which is gone by the time the suspended coroutine resumes.
  auto watchdog = [](std::shared_ptr<Outcome> outcome, std::shared_ptr<Clock> clock,
                     std::shared_ptr<std::atomic<std::size_t>> in_flight, std::string id) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (outcome->wakeup->wait() || clock->sleep_for(kAutoAcceptLimit));
    if (first.index() == 0) {
      auto result = *outcome->result.lock();
      if (result && !*result)
        log::warn(kTarget, {{"offer", id}, {"error", result->error().display()}},
                  "auto-accept respond failed (friend auto_accept)");
    } else {
      log::warn(kTarget, {{"offer", id}, {"timeout_s", "30"}}, "auto-accept respond timed out — abandoning the worker");
    }
    // Runs on a timeout too, even if the worker is still busy. The counter is shared by pointer,
    // so this works after the service has gone.
    in_flight->fetch_sub(1);
  };
  parts_.runtime->spawn(watchdog(outcome, parts_.clock, auto_accepts_, offer_id)).detach();
}

// ---- answering ---------------------------------------------------------------------------

bool OfferService::record_answer(const std::string& offer_id, bool accept) {
  // Lookup and insert happen under one lock, so of two answers to an offer only the first is kept
  // and gets true back. The stored answer is not changed by a later one.
  bool fresh = false;
  {
    auto store = answers_.lock();
    if (!store->contains(offer_id)) {
      store->insert(offer_id, AnsweredOffer{accept, AnswerPhase::PendingServer});
      fresh = true;
    }
  }
  std::optional<JoinHandle<void>> ttl;
  {
    auto tasks = ttl_tasks_.lock();
    // The handle is moved out under the lock and aborted after its release. Without the abort the
    // timer would keep running for an offer that is already settled.
    if (auto* h = tasks->find(offer_id)) ttl = std::move(*h);
    tasks->erase(offer_id);
  }
  if (ttl) ttl->abort();
  persist_answers();
  return fresh;
}

void OfferService::forget_answer(const std::string& offer_id) {
  answers_.lock()->erase(offer_id);
  persist_answers();
}

void OfferService::persist_answers() {
  AnsweredOffers copy;
  {
    auto store = answers_.lock();
    // The entries are copied under the lock and written after it, so lookups do not wait for the
    // disk.
    for (const auto& [id, a] : store->map) copy.emplace(id, a);
  }
  if (auto r = parts_.storage->write_atomic(parts_.storage->join(kAnsweredOffersFile), record::write(copy)); !r)
    log::debug(kTarget, {{"error", r.error().display()}}, "persist answered offers failed (best-effort)");
}

// Answers an offer in a fixed order: record the answer, note the consent, ask the server, prepare
// to receive, then tell the sender. It blocks while the server is asked, which is why the callers
// in this file run it on OS threads of their own. A destination equal to this device counts as an
// ordinary accept.
Status OfferService::respond_transfer_offer(const std::string& offer_id, bool accept,
                                            std::optional<std::string> destination) {
  auto own = parts_.context->own_account();
  if (!own) return fail(own.error());
  if (destination && *destination != own->device_id) {
    if (!accept) return fail(PnError::invalid_argument("a declined offer cannot be redirected to another device"));
    if (answered(offer_id))
      return fail(PnError::invalid_argument(fmt::format("offer {} was already answered on this device", offer_id)));
    if (!parts_.relations->check_own_device(*destination))
      return fail(PnError::invalid_argument(
          fmt::format("redirect destination {} is not another device of this account", *destination)));
    // The frame is copied out so that its lock is not held while redirect_line waits.
    std::optional<control::TransferOffer> frame;
    {
      auto frames = frames_.lock();
      if (const auto* f = frames->find(offer_id)) frame = *f;
    }
    if (!frame) return fail(PnError::invalid_argument(fmt::format("no retained offer {} to redirect", offer_id)));
    // The destination answers the offer itself once the forwarded line is
    // there; until then the offer stays this device's to answer.
    Status delivered = redirect_line(*destination, std::move(*frame));
    if (!delivered)
      return fail(PnError::transport(fmt::format("redirect to {} failed: {}; the offer is still pending", *destination,
                                                 delivered.error().display())));
    record_answer(offer_id, true);
    log::info(kTarget, {{"offer", offer_id}, {"dest", first8(*destination)}},
              "offer accept redirected to another device of this account");
    return {};
  }
  // Recording the answer is also the claim on the offer: if an automatic accept and the user's tap
  // meet, one goes on and the other returns success without sending anything.
  if (!record_answer(offer_id, accept)) {
    log::info(kTarget, {{"offer", offer_id}}, "offer already answered on this device — ignoring the second answer");
    return {};
  }
  const std::string status = accept ? "accepted" : "declined";
  // Either can be missing, for example for an offer this process did not show. The server is still
  // asked, but with no sender there is no direct line to push.
  std::optional<std::string> sender, from;
  {
    auto senders = senders_.lock();
    if (const auto* s = senders->find(offer_id)) sender = *s;
  }
  {
    auto froms = from_accounts_.lock();
    if (const auto* f = froms->find(offer_id)) from = *f;
  }
  control::TransferOfferRespond answer;
  answer.offer_id = offer_id;
  answer.status = status;
  if (accept)
    answer.path = parts_.context->guidance_lane(offer_id);
  else
    answer.reason = "transfer";
  // The answer's lines to the offering device; true when the BLE one was
  // written to the sender's live link.
  auto push = [&]() -> bool {
    // The local lanes are used only for devices of this account or of a friend. Their outcome is
    // not part of the result, so a caller that gets false knows only that the BLE write did not
    // happen.
    if (sender && from) {
      auto relation = parts_.relations->account_relation(*from);
      const bool related = relation.kind == AccountRelation::Kind::OwnAccount ||
                           (relation.kind == AccountRelation::Kind::Contact && relation.contact &&
                            relation.contact->level == ContactLevel::Friend);
      if (related) parts_.context->push_local_lanes({*sender}, relation, ControlMessage(answer));
    }
    return sender && parts_.context->push_over_ble(*sender, ControlMessage(answer));
  };
  // Consent is noted before any answer goes out, so the sender's data session cannot arrive ahead
  // of it. The paths below on which the accept fails withdraw it again.
  if (accept) {
    if (!from) {
      log::warn(kTarget, {{"offer", offer_id}},
                "offer_preauth MISS: no retained sender account for this offer (surfaced in another process / "
                "evicted) — its data session WILL prompt for consent");
    } else {
      log::info(kTarget, {{"offer", offer_id}, {"from_account", first8(*from)}},
                "offer_preauth recorded for the accepted offer's sender account");
      parts_.context->offer_accepted(*from);
    }
  }
  // With no server to settle the matter, the answer stands whatever the push returns.
  if (!parts_.server->available()) {
    push();
    return {};
  }
  // The server settles between devices of this account that answer at
  // once, so the sender hears this device only once the server has spoken:
  // a line sent before would reach it as an accept from a device the server
  // then refuses, and the files would follow that device.
  using namespace asio::experimental::awaitable_operators;
  auto leg = [](std::shared_ptr<OfferServer> server, std::shared_ptr<Clock> clock, std::string id,
                bool yes) -> asio::awaitable<OfferServer::RespondAnswer> {
    // Index 0 means that the server answered first; otherwise the time limit won and the caller
    // gets a transport error.
    auto first = co_await (server->respond(id, yes) || clock->sleep_for(kRespondLimit));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return OfferServer::RespondAnswer{fail(PnError::transport("offer respond timed out"))};
  };
  OfferServer::RespondAnswer there = parts_.runtime->block_on(leg(parts_.server, parts_.clock, offer_id, accept));
  Status sent = std::move(there.result);
  if (!sent && there.not_found) {
    // Another device of this account answered it first: nothing goes to
    // the sender. An offer the server never held (made without it) has
    // only the lanes to carry its answer.
    const std::string settled = settled_word(offer_id);
    // The order of the test matters: when the server names an outcome, push is not called and the
    // sender hears nothing from this device. Only with no known outcome is the BLE line tried, and
    // if it is written the answer is kept.
    if (settled.empty() && push()) {
      log::warn(kTarget, {{"offer", first8(offer_id)}, {"error", sent.error().display()}},
                "server respond leg failed after the answer reached the sender over BLE — keeping the answer");
      return {};
    }
    // A decline passes no account, since it gave no consent to withdraw.
    return answered_elsewhere(offer_id, accept ? from : std::optional<std::string>{}, settled);
  }
  if (!sent) {
    // The server could not be asked: the lanes carry the answer as before.
    if (push()) {
      log::warn(kTarget, {{"offer", first8(offer_id)}, {"error", sent.error().display()}},
                "server respond leg failed after the answer reached the sender over BLE — keeping the answer");
      return {};
    }
    // The answer no longer stands, so neither does the consent it gave.
    forget_answer(offer_id);
    if (accept && from) parts_.context->offer_accept_withdrawn(*from);
    return fail(sent.error());
  }
  if (!accept) {
    push();
    return {};
  }
  // One retry after half a second. A second failure is only logged, as the server has already
  // taken the accept and it stands either way.
  if (auto ws = parts_.context->ensure_signal_client(); !ws) {
    log::debug(kTarget, {{"backoff_ms", "500"}}, "post_accept: retry backoff sleep");
    parts_.clock->sleep_blocking_for(std::chrono::milliseconds(500));
    if (auto again = parts_.context->ensure_signal_client(); !again)
      log::warn(kTarget, {{"error", again.error().display()}},
                "post_accept: receiver WS arm failed after retry (mailbox fallback covers)");
    else
      log::debug(kTarget, "post_accept: receiver WS armed for post-accept receive");
  } else {
    log::debug(kTarget, "post_accept: receiver WS armed for post-accept receive");
  }
  if (sender && parts_.context->subscribe_recv_device(*sender))
    log::debug(kTarget, {{"offer", offer_id}, {"sender", first8(*sender)}},
               "post_accept: armed recv subscription for offer sender device id");
  // Listening for the sender's transfer before it hears the accept.
  push();
  return {};
}

// Asks the server how the offer ended. An empty string covers a timeout, a reply without an answer
// and each status other than accepted or declined, so it means "not known", not "still open".
std::string OfferService::settled_word(const std::string& offer_id) {
  using namespace asio::experimental::awaitable_operators;
  auto ask = [](std::shared_ptr<OfferServer> server, std::shared_ptr<Clock> clock,
                std::string id) -> asio::awaitable<std::string> {
    auto first = co_await (server->status(id) || clock->sleep_for(kRespondLimit));
    if (first.index() != 0) co_return std::string();
    auto status = std::get<0>(std::move(first));
    if (status.answer && (status.answer->status == "accepted" || status.answer->status == "declined"))
      co_return status.answer->status;
    co_return std::string();
  };
  return parts_.runtime->block_on(ask(parts_.server, parts_.clock, offer_id));
}

Status OfferService::answered_elsewhere(const std::string& offer_id, const std::optional<std::string>& accepted_from,
                                        const std::string& word) {
  // The answer stands recorded (the offer is not shown here again), but it
  // gave no consent: the server took another device's answer.
  if (accepted_from) parts_.context->offer_accept_withdrawn(*accepted_from);
  log::info(kTarget, {{"offer", offer_id}, {"status", word.empty() ? std::string("gone") : word}},
            "offer answered on another device of this account — retracting its prompt here");
  // The listener is called directly because dismiss_or_reprompt returns early for an answered
  // offer, and this one is already recorded as answered.
  if (auto listener = parts_.book->listener()) listener->on_offer_dismissed(offer_id, "settled");
  if (!word.empty())
    return fail(PnError::invalid_argument(
        fmt::format("offer {} was already {} on another device of this account", offer_id, word)));
  return fail(PnError::invalid_argument(fmt::format(
      "offer {} is no longer open: it was answered on another device of this account, or its sender withdrew it",
      offer_id)));
}

// Delivers the frame on a worker thread and waits for it up to a limit. The worker holds copies of
// its arguments and a shared outcome, not the service, so it can go on after this call has given
// up.
Status OfferService::redirect_line(const std::string& destination, control::TransferOffer frame) {
  struct Outcome {
    explicit Outcome(asio::any_io_executor ex) : wakeup(std::make_shared<async_runtime::Wakeup>(std::move(ex))) {}
    Mutex<std::optional<Status>> result{"redirect outcome lock"};
    std::shared_ptr<async_runtime::Wakeup> wakeup;
  };
  auto outcome = std::make_shared<Outcome>(parts_.runtime->executor());
  auto worker = spawn_os_thread("pn-offer-redirect", [context = parts_.context, destination, frame, outcome] {
    Status r = context->deliver_to_device(destination, AccountRelation{AccountRelation::Kind::OwnAccount, {}, false},
                                          ControlMessage(frame));
    *outcome->result.lock() = std::move(r);
    outcome->wakeup->wake();
  });
  if (!worker) panic("failed to spawn thread");
  worker->detach();
  auto wait = [](std::shared_ptr<Outcome> outcome, std::shared_ptr<Clock> clock) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    // The worker may have finished before the wait began.
    if (outcome->result.lock()->has_value()) co_return true;
    auto first = co_await (outcome->wakeup->wait() || clock->sleep_for(kRedirectWait));
    // Looks once more after a timeout, so a result that landed just as the time ran out is still
    // used.
    co_return first.index() == 0 || outcome->result.lock()->has_value();
  };
  const std::int64_t began = parts_.clock->monotonic_ms();
  if (parts_.runtime->block_on(wait(outcome, parts_.clock))) {
    auto result = std::move(*outcome->result.lock());
    if (result) return std::move(*result);
    // Reached when the wait ended but no result was stored.
    return fail(PnError::internal("post-accept send worker ended without result"));
  }
  // The worker goes on; its late outcome is dropped.
  const auto secs = std::to_string(kRedirectWait.count() / 1000);
  // Only selects the wording of the error: the measured time can come out below the limit even
  // though the timed wait has ended.
  const bool over = parts_.clock->monotonic_ms() - began >= kRedirectWait.count();
  log::warn(kTarget, {{"timeout_s", secs}, {"ceiling_s", secs}, {"over_ceiling", over ? "true" : "false"}},
            "post_accept: attempt abandoned");
  if (over)
    return fail(
        PnError::transport(fmt::format("post-accept send attempt timed out after the {}s absolute ceiling", secs)));
  return fail(PnError::transport(fmt::format("post-accept send attempt timed out after {}s with no progress", secs)));
}

// ---- dismissing --------------------------------------------------------------------------

void OfferService::dismiss_or_reprompt(const std::string& offer_id, const std::string& reason) {
  if (offer_id.empty() || offer_id.size() > 128) return;
  // The timer can run out just as the user answers; an answered offer must be neither retracted
  // nor shown again.
  if (answered(offer_id)) return;
  auto listener = parts_.book->listener();
  if (!listener) return;
  const bool shown = seen_.lock()->contains(offer_id);
  // For a shown offer the insert succeeds once per showing, so an expiry and a dismissal that meet
  // retract the prompt once. An offer not in seen_ skips this test and goes straight to the
  // listener.
  if (shown && !dismissed_.lock()->insert(offer_id)) return;
  log::debug(kTarget, {{"offer", offer_id}, {"reason", reason}}, "offer dismissed — retracting the prompt");
  listener->on_offer_dismissed(offer_id, reason);
  // Any other reason leaves the id in seen_, so the offer is not prompted again when it next
  // arrives.
  if (reason != "expired") return;
  {
    auto counts = reprompts_.lock();
    // Counts expiries per offer. The first three fall through and reopen it; the fourth makes n 4
    // and returns with the id still in seen_. An offer that is ignored each time is therefore
    // shown once and then up to three times more.
    std::uint32_t n = 1;
    if (const auto* c = counts->find(offer_id)) n = *c + 1;
    counts->insert(offer_id, n);
    if (n >= 4) {
      log::debug(kTarget, {{"offer", offer_id}}, "offer re-prompt budget spent — leaving it consumed");
      return;
    }
  }
  // Nothing is prompted here: the offer shows again when its next push or listing passes through
  // inbox_receive. Both marks have to go, because a leftover entry in dismissed_ would stop the
  // next expiry from retracting the new prompt.
  seen_.lock()->erase(offer_id);
  dismissed_.lock()->erase(offer_id);
}

}  // namespace pn::offers
