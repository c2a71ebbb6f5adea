// Enrollment over a BLE link: the BLE offer, the joins that wait for their
// dialled link, the joiner's bootstrap, and the offering side of a link this
// device serves.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "identity/manager.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/enroll/errors.hpp"
#include "services/enroll/held_receive.hpp"
#include "session/enroll/ble_wire.hpp"
#include "session/enroll/enroll_service.hpp"
#include "wires/ble/service.hpp"

namespace pn::enroll {

namespace asio = boost::asio;

namespace {

// Fills the id field of a no-offer Abort, at the 32 hex digits of a 16-byte enroll id.
constexpr std::string_view kZeroId = "00000000000000000000000000000000";

PnError no_ble_offer() { return enroll_pn(EnrollErrorKind::InvalidInput, "no active BLE enrollment offer"); }

// ble_join_task recognises the timeout by comparing the error's message with this text, so
// ask_bootstrap must pass it on unchanged.
constexpr std::string_view kBootstrapSilent = "peer has no open enrollment offer (bootstrap reply timed out)";

// The bootstrap reply's identifiers, each of its exact size.
Result<EnrollQrPayload> bootstrap_target(const Bootstrap& reply) {
  EnrollQrPayload t;
  auto id = hex16(reply.enroll_id, "enrollId");
  if (!id) return std::unexpected(id.error());
  auto eph = hex32(reply.eph_pub, "ephPub");
  if (!eph) return std::unexpected(eph.error());
  auto dev = hex32(reply.device_pub, "devicePub");
  if (!dev) return std::unexpected(dev.error());
  t.enroll_id = *id;
  t.e_eph_pub = *eph;
  t.e_device_pub = *dev;
  t.address = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0);
  return t;
}

// Without the offer's identifiers the joiner asks for them; the reply is
// unauthenticated, which is why the joiner's user compares the words. A
// cancel ends the wait at once (and the link's lease with it).
asio::awaitable<Result<EnrollQrPayload>> ask_bootstrap(std::shared_ptr<EnrollWire> wire, Clock& clock,
                                                       AbortSignal& abort) {
  // Request and reply are the same message type: empty fields ask, filled ones answer.
  auto sent = co_await wire->send(Bootstrap{"", "", ""});
  if (!sent) co_return std::unexpected(sent.error());
  HeldReceive held(wire, co_await asio::this_coro::executor);
  // The deadline is set once, before the loop, so wake-ups do not lengthen the wait.
  const std::int64_t deadline = clock.monotonic_ms() + std::chrono::milliseconds(kBootstrapWait).count();
  std::optional<Result<EnrollWireMessage>> got;
  for (;;) {
    // Both signals are armed before the abort flag and the held message are checked. One that
    // fires between the check and the wait is then still noticed, where arming later would lose
    // it.
    const auto aborted = abort.notify().arm();
    const auto arrived = held.arrived().arm();
    if (abort.raised()) co_return fail(enroll_pn(EnrollErrorKind::JoinCancelled));
    if ((got = held.take())) break;
    held.start();
    // A wait can run out just as a signal fires. Only when neither has fired is the peer called
    // silent; otherwise the loop goes round and takes the reply or the cancel.
    if (!co_await wait_for_any({{&abort.notify(), aborted}, {&held.arrived(), arrived}}, clock, deadline) &&
        !abort.notify().fired_since(aborted) && !held.arrived().fired_since(arrived))
      co_return fail(enroll_pn(EnrollErrorKind::Link, std::string(kBootstrapSilent)));
  }
  auto& msg = *got;
  if (!msg) co_return std::unexpected(msg.error());
  if (std::holds_alternative<Abort>(*msg))
    co_return fail(enroll_pn(EnrollErrorKind::Link, "peer has no open enrollment offer"));
  const auto* boot = std::get_if<Bootstrap>(&*msg);
  if (!boot)
    co_return fail(enroll_pn(EnrollErrorKind::UnexpectedMessage, "unexpected reply to enroll bootstrap request"));
  co_return bootstrap_target(*boot);
}

// Runs one join over a dialled link: asks for the offer's identifiers if the caller had none, runs
// the joiner, then reports through finish_join. The service is held weakly, so the task does not
// keep it alive, and it is locked only where it is needed.
asio::awaitable<void> ble_join_task(std::weak_ptr<EnrollService> weak, std::shared_ptr<wires::ble::BleRawConn> raw,
                                    std::string device_id, PendingBleEnroll entry, std::shared_ptr<Clock> clock,
                                    JoinInstall install) {
  // Held in an optional so the lease can be ended early, before a redial or before the outcome is
  // reported. The connection id is read here because raw is moved into the wire next.
  std::optional<EnrollService::ConnUse> use;
  use.emplace(weak, raw->conn_id(), EnrollService::ConnUse::Link::Dialled);
  auto wire = std::make_shared<EnrollBleWire>(std::move(raw));
  // Stays empty until the bootstrap names the offer, so a join that fails before that is reported
  // with an empty id.
  std::string id = entry.target ? encoding::to_hex(entry.target->enroll_id) : std::string();
  // A placeholder: either the failed bootstrap or the joiner's run replaces it on each path that
  // reports.
  Result<JoinResult> outcome = std::unexpected(PnError::internal("unset"));
  std::optional<EnrollQrPayload> target = entry.target;
  if (!target) {
    auto asked = co_await ask_bootstrap(wire, *clock, *entry.join.abort);
    if (asked) target = *asked;
    else outcome = std::unexpected(asked.error());
    // A peripheral that refused or dropped the link cannot say so (the
    // central stays subscribed): the silence is the only sign. The link is
    // let go, which the peer does hear, and the device dialled once more.
    if (!asked && asked.error().message() == kBootstrapSilent && !entry.redialled && !entry.join.abort->raised()) {
      // Set before the entry is handed on, so it travels with the join and a second silence ends
      // it: one redial at most.
      entry.redialled = true;
      // Ending the lease first lets the old link go before the same device is dialled again.
      use.reset();
      auto service = weak.lock();
      if (!service) co_return;
      log::info(log_targets::svc_enroll, {{"device", device_id}},
                "no answer to the bootstrap request on the BLE link; dialling the device once more");
      // The entry is moved into the redial even when that fails, so the listener is copied out
      // beforehand to hear the failure.
      auto listener = entry.listener;
      // On success this task reports nothing: the entry waits again, and the next link up starts a
      // new task with the same abort signal and words.
      if (service->redial_ble_join(device_id, std::move(entry))) co_return;
      service->finish_join(std::move(outcome), *listener, id);
      co_return;
    }
  }
  if (target) {
    id = encoding::to_hex(target->enroll_id);
    JoinerRun run{wire, *target, "desktop", "desktop", entry.listener, entry.join.abort, clock, entry.join.words,
                  std::move(install)};
    outcome = co_await run_joiner(std::move(run), std::move(entry.keys));
  }
  // A cancel can surface as some other error from the wire or the joiner, so any failure after it
  // is reported as a cancel. A join that had already succeeded stays a success.
  if (!outcome && entry.join.abort->raised()) outcome = std::unexpected(enroll_pn(EnrollErrorKind::JoinCancelled));
  // The link is free before the user hears the end, so a new join can dial.
  use.reset();
  if (auto service = weak.lock()) service->finish_join(std::move(outcome), *entry.listener, id);
}

}  // namespace

Result<std::string> EnrollService::start_ble_offer(std::shared_ptr<EnrollmentListener> listener) {
  auto material = offer_material();
  if (!material) return std::unexpected(material.error());
  auto record = std::make_shared<BleEnrollOffer>();
  record->listener = std::move(listener);
  record->roster_sink = material->sink;
  {
    // The live_ lock is held while ble_offer_ is taken, so code that needs both must take them in
    // this order.
    auto live = live_.lock();
    if (*live) {
      record->qr = (*live)->qr_text;
      // An offer already live is shared rather than doubled: both records point at the same cell
      // and gate. Whichever side empties the cell first has the offer, and one approval serves
      // both.
      record->offer = (*live)->cell;
      record->approval = (*live)->gate;
      record->enroll_id = (*live)->enroll_id;
      std::shared_ptr<BleEnrollOffer> old = std::exchange(*ble_offer_.lock(), record);
      findable_over_ble();
      return record->qr;
    }
  }
  EnrollOffer offer = EnrollOffer::create(material->device_pub, material->seed);
  offer.roster = std::move(material->roster);
  offer.profile = std::move(material->profile);
  // The id and the QR text are read from the offer before it is moved into its cell below.
  record->enroll_id = offer.enroll_id;
  record->qr = EnrollQrPayload{offer.enroll_id, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0),
                               offer.eph.public_key, offer.device_pub}
                   .text();
  record->offer = std::make_shared<OfferCell>("ble offer cell lock", std::move(offer));
  record->approval = std::make_shared<ApprovalGate>();
  // The replaced record is kept in a local, so its destruction happens after the slot's lock is
  // released.
  std::shared_ptr<BleEnrollOffer> old = std::exchange(*ble_offer_.lock(), record);
  findable_over_ble();
  return record->qr;
}

// A joiner finds the offer by this device's advert: a link this device
// dialled keeps a single-role radio off the air, so an idle one goes.
void EnrollService::findable_over_ble() {
  // Best effort: with no BLE service, or when the role cannot be freed, the offer still stands.
  if (parts_.ble) (void)parts_.ble->free_peripheral_role();
}

std::shared_ptr<BleEnrollOffer> EnrollService::ble_offer() { return *ble_offer_.lock(); }

bool EnrollService::ble_offer_open() {
  auto record = ble_offer();
  // The cell empties once a hello takes the offer, while the record stays in its slot. The offer
  // then counts as closed, yet approve_ble_joiner still finds the gate of the running exchange.
  return record && !record->stop->load() && record->offer->lock()->has_value();
}

Result<std::string> EnrollService::ble_offer_qr() {
  auto record = ble_offer();
  if (!record) return fail(no_ble_offer());
  return record->qr;
}

Status EnrollService::approve_ble_joiner(const std::string& enroll_id, const std::vector<std::string>& words) {
  auto record = ble_offer();
  if (!record) return fail(no_ble_offer());
  // Keeps an approval meant for an earlier offer from reaching the one that replaced it.
  if (encoding::to_hex(record->enroll_id) != enroll_id)
    return fail(enroll_pn(EnrollErrorKind::InvalidInput, "enroll_id does not match BLE offer"));
  // Only the count is checked here; the words themselves go to the gate that was handed to the
  // running exchange.
  if (words.size() != 6) return fail(enroll_pn(EnrollErrorKind::InvalidInput, "SAS must be 6 words"));
  record->approval->approve(words);
  return {};
}

void EnrollService::stop_ble_offer() {
  // The slot is emptied first, so a line arriving from now on finds no offer.
  std::shared_ptr<BleEnrollOffer> record = std::exchange(*ble_offer_.lock(), nullptr);
  if (!record) return;
  // Stopping means stopping: an exchange waiting on the user's approval
  // aborts toward its joiner instead of living on with its own handles.
  record->stop->store(true);
  // Comes after the flag is raised, so an exchange woken here already sees the stop.
  record->approval->wake();
  invites_.clear();
}

Result<std::string> EnrollService::begin_ble_join(const std::string& device_id, std::optional<EnrollQrPayload> target,
                                                  std::shared_ptr<EnrollmentListener> listener) {
  if (parts_.identity->has_identity()) return fail(PnError::account_exists());
  const std::string id = target ? encoding::to_hex(target->enroll_id) : std::string();
  // Registered now, so a cancel while the radio still dials reaches this join.
  const JoinControls join{std::make_shared<AbortSignal>(), std::make_shared<WordsConfirmation>()};
  // This pointer is the join's identity. The entry and the controls are moved or copied about, and
  // both are later recognised by comparing it.
  const auto abort = join.abort;
  PendingBleEnroll entry{std::move(target), std::move(listener),
                         JoinKeys{crypto::generate_ed25519_keypair(), crypto::x25519_ephemeral()}, join};
  // The entry goes in before the dial, because ble_link_up looks for it as soon as a link is up. A
  // refusal returns before join_ is touched, so the join already there can still be cancelled.
  if (auto held = ble_pending_.insert(device_id, std::move(entry),
                                      PnError::transport(fmt::format("too many pending BLE enrollments (cap {})", kPendingCap)));
      !held)
    return std::unexpected(held.error());
  JoinControls previous = std::exchange(*join_.lock(), join);
  auto ble = parts_.ble;
  Status dialled = ble ? ble->dial(device_id, true)
                       : Status(fail(PnError::transport("ble not started (no radio); set_ble_radio + start first")));
  if (!dialled) {
    // Undoes the registration by abort signal, not by device id, so another join's entry is left
    // alone. The controls below are likewise cleared only if they are still this join's.
    std::optional<PendingBleEnroll> dropped =
        ble_pending_.take_if([&](const PendingBleEnroll& e) { return e.join.abort == abort; });
    auto slot = join_.lock();
    if (slot->abort == abort) *slot = JoinControls{};
    return fail(dialled.error());
  }
  ble->arm_dial_watchdog(device_id);
  // Empty when no target was given, since the offer's id is then learnt only from the bootstrap
  // reply.
  return id;
}

// True means the link was claimed by an invite or a waiting join; false leaves it to the caller.
// The handle must be the device id the join was registered under.
bool EnrollService::ble_link_up(const std::string& peer_handle, const std::string& conn_id) {
  if (start_invite_on_link(peer_handle, conn_id)) return true;
  // Taking the entry removes it, so one registration starts at most one join.
  std::optional<PendingBleEnroll> entry = ble_pending_.take(peer_handle);
  if (!entry) return false;
  auto raw = parts_.ble ? parts_.ble->raw_conn(conn_id) : nullptr;
  // The link may have dropped already. The entry is used up by then, so the listener hears the
  // failure here and the link still counts as claimed.
  if (!raw) {
    entry->listener->on_enrollment_failed(entry->target ? encoding::to_hex(entry->target->enroll_id) : "",
                                          PnError::transport("the BLE link went before the enrollment"));
    return true;
  }
  // The task runs detached: a cancel reaches it through the join's abort signal, and its result
  // through finish_join.
  JoinHandle<void> detached = parts_.runtime->spawn(
      ble_join_task(weak_from_this(), std::move(raw), peer_handle, std::move(*entry), parts_.clock, join_install()));
  (void)detached;
  return true;
}

// Puts the entry back and dials again without touching join_, so a cancel still reaches the same
// signal. A false return tells no listener; the caller reports it.
bool EnrollService::redial_ble_join(const std::string& device_id, PendingBleEnroll entry) {
  const auto abort = entry.join.abort;
  auto ble = parts_.ble;
  if (!ble || !ble_pending_.insert(device_id, std::move(entry), PnError::transport("too many pending BLE enrollments")))
    return false;
  if (auto dialled = ble->dial(device_id, true); !dialled) {
    (void)ble_pending_.take_if([&](const PendingBleEnroll& e) { return e.join.abort == abort; });
    return false;
  }
  ble->arm_dial_watchdog(device_id);
  return true;
}

void EnrollService::ble_dial_ended(const std::string& peer_handle) {
  const PnError ended = PnError::transport("the Bluetooth LE dial to the device ended without a link");
  // An invite and a join may both wait on one device, so finding an invite does not end the
  // search.
  if (std::optional<InviteContext> invite = invites_.take(peer_handle)) {
    log::info(log_targets::svc_enroll, {{"device", peer_handle}},
              "an enrollment invite's dial ended without a link; the invite is dropped");
    invite->listener->on_enrollment_failed(encoding::to_hex(invite->enroll_id), ended);
  }
  std::optional<PendingBleEnroll> entry = ble_pending_.take(peer_handle);
  if (!entry) return;
  log::info(log_targets::svc_enroll, {{"device", peer_handle}},
            "a BLE enrollment's dial ended without a link; the join is dropped");
  {
    // A newer join may hold the slot by now, so it is cleared only if the signal matches. The lock
    // is gone before the listener is called.
    auto slot = join_.lock();
    if (slot->abort == entry->join.abort) *slot = JoinControls{};
  }
  // The page waits for the words otherwise, with nothing left to bring them.
  entry->listener->on_enrollment_failed(entry->target ? encoding::to_hex(entry->target->enroll_id) : "", ended);
}

EnrollService::ConnUse::ConnUse(std::weak_ptr<EnrollService> service, std::string conn, Link link)
    : service_(std::move(service)), conn_(std::move(conn)), link_(link) {
  // Each use adds an entry of its own, so uses of one connection overlap: with two running, the
  // end of the first leaves one entry and the link stays busy.
  if (auto s = service_.lock()) s->busy_conns_.lock()->insert(conn_);
}

// A link dialled for the enrollment is its lease: it goes with the last use
// rather than holding a link slot (one in all on a single-link radio) on
// both devices until the sweeper finds it.
EnrollService::ConnUse::~ConnUse() {
  auto s = service_.lock();
  if (!s) return;
  bool last = false;
  {
    auto busy = s->busy_conns_.lock();
    // Erasing by iterator removes this use's entry alone; erasing by key would drop the other
    // uses' entries too.
    if (auto it = busy->find(conn_); it != busy->end()) busy->erase(it);
    last = !busy->contains(conn_);
  }
  // A served link was dialled by the other device, so it is not let go from here.
  if (!last || link_ != Link::Dialled) return;
  if (auto ble = s->parts_.ble) {
    log::info(log_targets::svc_enroll, {{"conn", conn_.substr(0, 16)}},
              "an enrollment's BLE link is released with its end");
    ble->give_up_link(conn_);
  }
}

// A connection is taken while a use runs on it or while its bootstrap answer is still fresh. The
// second case covers the gap between the reply and the hello, when no use exists.
bool EnrollService::enrollment_on_conn(const std::string& conn_id) {
  if (busy_conns_.lock()->contains(conn_id)) return true;
  auto asked = asked_conns_.lock();
  auto it = asked->find(conn_id);
  return it != asked->end() && parts_.clock->monotonic_ms() < it->second;
}

// The joiner that asked for the offer's identifiers sends its hello next: its
// link is the enrollment's already, so a newcomer does not take its slot.
void EnrollService::note_asked(const std::string& conn_id) {
  const std::int64_t now = parts_.clock->monotonic_ms();
  auto asked = asked_conns_.lock();
  // Expired marks are cleared at each new one, so joiners that asked and never returned do not
  // pile up. An expiry equal to now counts as over, as in enrollment_on_conn.
  std::erase_if(*asked, [&](const auto& e) { return e.second <= now; });
  (*asked)[conn_id] = now + std::chrono::milliseconds(kBootstrapWait).count();
}

std::size_t EnrollService::pending_ble_joins() { return ble_pending_.size(); }

// Handles one received line as an invite, a bootstrap request or a hello. The first two end here;
// a matching hello takes the offer and the whole exchange runs inside this call.
asio::awaitable<Status> EnrollService::serve_ble_line(std::shared_ptr<wires::ble::BleRawConn> raw, std::string line) {
  // Lives until the coroutine ends, so the connection counts as busy throughout the exchange. It
  // must read the id before raw is moved into receive_invite.
  const ConnUse use(weak_from_this(), raw->conn_id(), ConnUse::Link::Served);
  if (is_invite_line(line)) {
    auto received = receive_invite(std::move(raw), std::move(line));
    auto done = co_await std::move(received);
    if (!done) log::info(log_targets::svc_enroll, {{"error", done.error().display()}}, "an enrollment invite ended");
    co_return Status{};
  }
  auto decoded = decode_message(line);
  const bool bootstrap = decoded && std::holds_alternative<Bootstrap>(*decoded);
  auto no_offer = [&] { return raw->write_line(encode_message(Abort{std::string(kZeroId), "no-offer"})); };
  auto record = ble_offer();
  // A stop may come after the record was copied out of its slot, so the flag is checked as well.
  if (record && record->stop->load()) record = nullptr;
  // Only a bootstrap request gets a refusal; other lines are dropped without an answer.
  if (!record) co_return bootstrap ? no_offer() : Status{};
  if (bootstrap) {
    // Asking costs the offer nothing: only a hello for it takes it.
    if (!record->offer->lock()->has_value()) co_return no_offer();
    // The reply is read back from the QR text, so a joiner gets the same identifiers over the link
    // as from the code.
    auto own = EnrollQrPayload::parse(record->qr);
    if (!own) co_return std::unexpected(own.error());
    auto replied = raw->write_line(encode_message(Bootstrap{
        encoding::to_hex(own->enroll_id), encoding::to_hex(own->e_eph_pub), encoding::to_hex(own->e_device_pub)}));
    if (replied) note_asked(raw->conn_id());
    co_return replied;
  }
  // From the hello on, the use above marks the link as busy, so the waiting mark is no longer
  // needed.
  asked_conns_.lock()->erase(raw->conn_id());
  Result<EnrollHello> hello = decoded ? decode_hello(*decoded) : Result<EnrollHello>(std::unexpected(decoded.error()));
  // Checked before the offer is taken, so a hello for another offer does not use this one up.
  if (hello && hello->enroll_id != record->enroll_id) hello = fail(PnError::protocol("enroll-hello enroll_id mismatch"));
  if (!hello) {
    log::info(log_targets::svc_enroll, {{"conn", raw->conn_id().substr(0, 16)}, {"error", hello.error().display()}},
              "a BLE enrollment line that is not a hello for this offer — no answer, the offer still waits");
    co_return Status{};
  }
  // Taken and emptied under one lock, so of two hellos arriving together only one gets the offer
  // and the other is told there is none.
  std::optional<EnrollOffer> offer = std::exchange(*record->offer->lock(), std::nullopt);
  // A joiner whose hello came too late hears so now instead of waiting for words.
  if (!offer) co_return no_offer();
  // Read now because the offer is moved into the run, and a failure afterwards still has to name
  // it.
  const std::string id = encoding::to_hex(offer->enroll_id);
  OffererRun run{std::make_shared<EnrollBleWire>(raw), record->stop, record->approval, record->listener,
                 record->roster_sink, parts_.clock, offer_refresh(), joined_check()};
  auto ran = co_await run_offerer(std::move(run), std::move(*offer), std::move(*hello));
  if (!ran) record->listener->on_enrollment_failed(id, ran.error());
  co_return Status{};
}

}  // namespace pn::enroll
