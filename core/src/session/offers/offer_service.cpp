#include "session/offers/offer_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/record/record.hpp"
#include "obs/log/log.hpp"

namespace pn::offers {

namespace asio = boost::asio;

namespace {

Result<std::string> random_hex16(std::string_view what) {
  auto bytes = crypto::random_array<16>();
  if (!bytes) return fail(ErrorKind::Internal, "{}{}", what, bytes.error());
  return encoding::to_hex(*bytes);
}

std::string first8(std::string_view s) { return std::string(s.substr(0, 8)); }

}  // namespace

OfferService::OfferService(OfferServiceParts parts) : parts_(std::move(parts)) {}

OfferService::~OfferService() {
  for (auto& [_, h] : polls_.lock()->map) h.abort();
  for (auto& [_, h] : ttl_tasks_.lock()->map) h.abort();
}

void OfferService::start() {
  running_ = true;
  // Offers this device made before it was closed (or killed): their polls
  // go on, so an offer accepted meanwhile still sends its files.
  for (const auto& id : parts_.book->pending_ids()) {
    if (polling(id)) continue;
    log::info(kTarget, {{"offer_id", first8(id)}}, "resuming the status poll of an offer made before this start");
    // The server's address may come only after the start (the page sets it).
    spawn_status_poll(id, std::string(), /*until_available=*/true);
  }
}

void OfferService::async_stop() {
  running_ = false;
  parts_.post_accept->stop();
  for (auto& [_, h] : polls_.lock()->map) h.abort();
  for (auto& [_, h] : ttl_tasks_.lock()->map) h.abort();
}

// ---- creating -----------------------------------------------------------------------------

Result<std::string> OfferService::create_transfer_offer(const std::string& to_account,
                                                        std::vector<std::pair<FileMeta, std::string>> files,
                                                        std::optional<std::string> target_device,
                                                        std::optional<offer_seal::PlainGroup> group,
                                                        bool serverless_ok) {
  if (files.empty()) return fail(PnError::invalid_argument("create_transfer_offer: no files"));
  auto own = parts_.context->own_account();
  if (!own) return fail(own.error());
  crypto::PublicKey32 key{};
  const bool own_account = to_account == own->account_id;
  if (own_account) {
    key = own->account_pub;
  } else {
    auto relation = parts_.relations->account_relation(to_account);
    if (relation.ended)
      return fail(PnError::invalid_argument(fmt::format(
          "account {} is no longer a friend: the friendship was ended, so nothing was offered", to_account)));
    if (relation.kind != AccountRelation::Kind::Contact || !relation.contact ||
        relation.contact->level != ContactLevel::Friend)
      return fail(PnError::invalid_argument("cannot resolve account key for " + to_account + "; pin as friend first"));
    key = relation.contact->pubkey;
  }
  // The devices it goes to over the local lanes, as the friend discloses
  // them now; a friendship the server no longer holds ends it here, in words.
  std::vector<std::string> devices;
  if (own_account) {
    devices = parts_.relations->sibling_device_ids();
  } else {
    auto listed = parts_.context->friend_devices(to_account);
    if (!listed) return fail(listed.error());
    devices = std::move(*listed);
  }
  auto hint = random_hex16("csprng session hint: ");
  if (!hint) return fail(hint.error());
  offer_seal::OfferPlaintext plain;
  std::uint64_t total = 0;
  for (const auto& [meta, _] : files) {
    plain.files.push_back({meta.file_name, meta.size});
    total += meta.size;
  }
  plain.sender_device_id = own->device_id;
  plain.session_hint = *hint;
  plain.target_device = target_device;
  plain.group = group;
  const std::string text = offer_seal::write_plaintext(plain);
  auto blob = offer_seal::seal_offer_payload(key, crypto::as_bytes(text));
  if (!blob) return fail(ErrorKind::CertInvalid, "offer crypto: {}", blob.error().display());

  std::string offer_id;
  std::string status;
  bool serverless = false;
  Result<ServerOffer> created = fail(PnError::transport("no account server configured"));
  if (parts_.server->available()) created = parts_.runtime->block_on(parts_.server->create(to_account, *blob, total));
  if (created && (created->offer_id.empty() || created->offer_id.size() > kMaxListedIdBytes))
    created = fail(PnError::protocol(
        fmt::format("the account server answered an offer id of {} bytes (1 to {} expected)", created->offer_id.size(),
                    kMaxListedIdBytes)));
  if (created) {
    offer_id = created->offer_id;
    status = created->status;
  } else {
    if (!serverless_ok) return fail(created.error());
    log::debug(kTarget, {{"error", created.error().display()}},
               "offer server lane unavailable — serverless (LAN control lane only)");
    auto local = random_hex16("csprng offer id: ");
    if (!local) return fail(local.error());
    offer_id = *local;
    status = "pending";
    serverless = true;
  }
  parts_.book->add(offer_id, PendingSend{to_account, *hint, std::move(files), target_device, 0});

  control::TransferOffer line;
  line.offer_id = offer_id;
  line.from_account = own->account_id;
  line.sealed_payload = encoding::base64url_encode(*blob);
  line.total_size = total;
  if (!devices.empty()) {
    parts_.context->push_local_lanes(devices, parts_.relations->account_relation(to_account), ControlMessage(line));
    // The hold goes on before the BLE lane starts, so an early
    // "receiver_unreachable" is held back.
    parts_.book->hold_local_lane(offer_id, 20);
    if (!parts_.context->push_ble_lane(offer_id, devices, ControlMessage(line))) parts_.book->clear_lane_hold(offer_id);
  }
  const bool reported = parts_.book->report_offer_status(offer_id, status);
  if (!serverless && !is_terminal(status)) spawn_status_poll(offer_id, reported ? status : std::string());
  return offer_id;
}

void OfferService::cancel_offer(const std::string& offer_id) {
  parts_.book->end_offer(offer_id, OfferEndKind::CancelledHere);
  cancel_status_poll(offer_id);
  parts_.book->report_offer_status(offer_id, "cancelled");
  if (!running_ || !parts_.server->available()) return;
  // In the background: the page already knows; an offer the DELETE misses
  // expires at the server.
  auto task = [](std::shared_ptr<OfferServer> server, std::string id) -> asio::awaitable<void> {
    co_await server->wait_online();
    if (auto r = co_await server->cancel(id); !r)
      log::debug(kTarget, {{"offer_id", id}, {"error", r.error().display()}},
                 "offer cancel DELETE did not land — the offer expires at the server instead");
  };
  parts_.runtime->spawn(task(parts_.server, offer_id)).detach();
}

// ---- polling ------------------------------------------------------------------------------

void OfferService::spawn_status_poll(const std::string& offer_id, std::string last_reported, bool until_available) {
  if (!running_ || (!until_available && !parts_.server->available())) return;
  auto task = parts_.runtime->spawn(
      poll_offer_status(weak_from_this(), parts_.server, parts_.clock, offer_id, std::move(last_reported)));
  auto polls = polls_.lock();
  polls->erase_if([](const auto& entry) { return entry.second.is_finished(); });
  polls->insert(offer_id, std::move(task));
}

bool OfferService::polling(const std::string& offer_id) {
  auto polls = polls_.lock();
  const auto* h = polls->find(offer_id);
  return h != nullptr && !h->is_finished();
}

void OfferService::cancel_status_poll(const std::string& offer_id) {
  std::optional<JoinHandle<void>> task;
  {
    auto polls = polls_.lock();
    if (auto* h = polls->find(offer_id)) task = std::move(*h);
    polls->erase(offer_id);
  }
  if (task) task->abort();
}

asio::awaitable<void> OfferService::poll_offer_status(std::weak_ptr<OfferService> weak,
                                                      std::shared_ptr<OfferServer> server, std::shared_ptr<Clock> clock,
                                                      std::string offer_id, std::string last) {
  // Whether the server still held the offer open when the ticks ran out.
  bool still_open = false;
  int unconfigured = 0;
  for (int tick = 0; tick < kPollTicks; ++tick) {
    co_await server->wait_online();
    if (!co_await clock->sleep_for(kPollGap)) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    // No server yet (a start before the page set it): not a tick, for a while.
    if (!server->available()) {
      if (++unconfigured > kPollTicks) co_return;
      --tick;
      continue;
    }
    auto answer = co_await server->status(offer_id);
    if (answer.not_found) {
      self->parts_.book->report_offer_status(offer_id, "expired");
      self->on_offer_expired(offer_id);
      co_return;
    }
    if (!answer.answer) {
      log::debug(kTarget, {{"offer_id", offer_id}, {"error", answer.answer.error().display()}},
                 "offer status poll tick failed");
      continue;
    }
    const std::string status = answer.answer->status;
    // Ended before the page hears it: a retry the page makes on "declined" finds it so.
    if (status == "declined") self->parts_.book->end_declined_offer(offer_id);
    if (status != last && self->parts_.book->report_offer_status(offer_id, status)) last = status;
    if (status == "accepted") self->accepted_by(offer_id, answer.answer->responder_device);
    still_open = !is_terminal(status);
    if (still_open) continue;
    if (status == "expired") self->on_offer_expired(offer_id);
    co_return;
  }
  if (auto self = weak.lock()) {
    // An offer the server still holds has not expired: its recipient was not
    // there to answer, and may yet, which the page must not have called over.
    self->parts_.book->report_offer_status(offer_id, still_open ? "receiver_unreachable" : "expired");
    self->on_offer_expired(offer_id);
  }
}

void OfferService::accepted_by(const std::string& offer_id, const std::optional<std::string>& responder) {
  if (responder) {
    // The files follow the accepting device. One of another account never
    // becomes it; one this device has not been shown (a friend who shares
    // no device) does: the send to it proves the device under the friend's
    // account key before a byte goes out.
    auto to = parts_.book->pending_send_recipient(offer_id);
    auto of = parts_.relations->account_of_device(*responder);
    if (to && of && *to != *of)
      log::warn(kTarget, {{"offer_id", offer_id}}, "ignoring responder_device: it belongs to another account");
    else
      parts_.book->record_accept_device(offer_id, *responder);
  }
  parts_.post_accept->begin(offer_id);
}

void OfferService::on_offer_expired(const std::string& offer_id) {
  if (parts_.book->accepted_offer_device(offer_id)) return;
  auto send = parts_.book->pending(offer_id);
  if (!send || !send->target_device) return;
  log::info(kTarget, {{"offer_id", offer_id}}, "device-targeted offer expired unaccepted → offering the mailbox fallback");
  if (auto l = parts_.book->listener()) l->on_transfer_fallback_available(offer_id, send->session_hint, send->to_account);
}

// ---- answers on the offering device ------------------------------------------------------

void OfferService::on_wire_offer_respond(const control::TransferOfferRespond& line, const std::string& peer_device_id) {
  const std::string& id = line.offer_id;
  if (id.size() > 64) {
    log::warn(kTarget, {{"offer_id_len", std::to_string(id.size())}}, "dropping offer-respond: offer_id exceeds length cap");
    return;
  }
  if (line.status != "accepted" && line.status != "declined") {
    log::warn(kTarget, {{"offer", id}, {"status", line.status.substr(0, 16)}},
              "dropping offer-respond: status outside the accepted/declined vocabulary");
    return;
  }
  auto to = parts_.book->pending_send_recipient(id);
  if (!to) {
    log::warn(kTarget, {{"offer", id}}, "dropping offer-respond: no retained send manifest for this offer");
    return;
  }
  auto of = parts_.relations->account_of_device(peer_device_id);
  if (!of || *of != *to) {
    log::warn(kTarget, {{"offer", id}, {"device", first8(peer_device_id)}},
              "dropping offer-respond: the answering device is not on the account this offer was addressed to");
    return;
  }
  // Each device of the account pushes its answer before the server takes
  // it, so a second device's line can follow the first accept; the server
  // keeps the first, and so does this side.
  if (auto first = parts_.book->accepted_offer_device(id); first && *first != peer_device_id) {
    log::info(kTarget, {{"offer", id}, {"device", first8(peer_device_id)}},
              "dropping offer-respond: another device of that account accepted this offer first");
    return;
  }
  const bool accepted = line.status == "accepted";
  if (accepted) {
    parts_.book->record_accept_device(id, peer_device_id);
    cancel_status_poll(id);
  }
  if (!accepted && line.reason) {
    if (*line.reason == "path") parts_.context->guidance_peer_answer(id, 3);
    if (*line.reason == "transfer") parts_.context->guidance_peer_answer(id, 4);
  }
  if (accepted && line.path) {
    static const std::map<std::string, std::uint8_t, std::less<>> kLanes = {
        {"lan-direct", 0}, {"peer-wifi", 1}, {"server-p2p", 2}};
    if (auto it = kLanes.find(*line.path); it != kLanes.end()) parts_.context->guidance_peer_answer(id, it->second);
  }
  // A decline ends the offer before the page hears of it, so a retry made
  // on that status finds it declined.
  if (!accepted) parts_.book->end_declined_offer(id);
  parts_.book->report_offer_status(id, line.status);
  if (accepted) parts_.post_accept->begin(id);
  parts_.context->guidance_end(id, accepted);
}

Status OfferService::retry_offer_send(const std::string& offer_id) {
  if (parts_.book->offer_end_kind(offer_id) == OfferEndKind::Declined)
    return fail(PnError::invalid_argument("offer " + offer_id + " was declined by the recipient"));
  if (!parts_.book->pending(offer_id)) return fail(PnError::invalid_argument("no pending send for offer " + offer_id));
  parts_.post_accept->forget_ran(offer_id);
  parts_.post_accept->begin(offer_id);
  return {};
}

}  // namespace pn::offers
