/*
 * Serves the commands that enroll a device into an account: showing an offer, finding and joining
 * one, confirming the words and answering invites. Handlers look up the CoreState, read their
 * arguments, take the session, and then call enrollment() either directly or, where the work may
 * block, through over_core on an offload thread. Two slots in the CoreState are shared between
 * them: enroll_offer, which start_enrollment_offer fills and enrollment_offer_qr reads, and
 * enroll_listener, which begin_join also replaces. Both slots change only after the offloaded call
 * succeeded, so a failed attempt leaves the earlier offer and listener in place.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "domain/crypto/encoding.hpp"
#include "events/enrollment_listeners.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/nearby.hpp"
#include "services/enroll/errors.hpp"

namespace pn::desktop {

// The desktop's handle on the offer it shows.
class EnrollOffer {
 public:
  // The service must not be null: enrollment_offer_qr reads through it without a test.
  explicit EnrollOffer(std::shared_ptr<enroll::EnrollEngineService> s) : service(std::move(s)) {}
  // Shared ownership, so a command that copied the EnrollOffer pointer can still read the QR text
  // while another command empties the slot.
  std::shared_ptr<enroll::EnrollEngineService> service;
};

namespace commands {

namespace {

// The address the QR text names: the interface a route to a documentation
// address would leave by (a UDP connect sends nothing), else 127.0.0.1.
boost::asio::ip::address advertised_address() {
  namespace ip = boost::asio::ip;
  // Never run: every socket call below is synchronous, and the context is there only because the
  // socket needs one.
  boost::asio::io_context io;
  ip::udp::socket probe(io);
  boost::system::error_code ec;
  // Each step runs only while ec is clear, so the first failure skips the rest and is still in ec
  // at the final test.
  probe.open(ip::udp::v4(), ec);
  // Port 0 lets the system pick a free port; only the address is used afterwards.
  if (!ec) probe.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
  // Connecting a UDP socket makes the system choose the route and with it the source address,
  // which local_endpoint then reports. Before this step the socket is bound to the any-address and
  // would name no interface.
  if (!ec) probe.connect(ip::udp::endpoint(ip::make_address_v4("192.0.2.1"), 9), ec);
  ip::udp::endpoint local;
  if (!ec) local = probe.local_endpoint(ec);
  probe.close();
  if (ec || local.address().is_unspecified()) return ip::address_v4::loopback();
  return local.address();
}

// Awaits run_offloaded and returns either its error or what the body produced, so callers have one
// Result to test. T is deduced from the std::function type, which a bare lambda does not match;
// that is why callers spell out the type of body.
template <class T>
asio::awaitable<Result<T>> offloaded(std::function<Result<T>()> body) {
  auto ran = co_await run_offloaded(std::move(body));
  if (!ran) co_return std::unexpected(ran.error());
  co_return std::move(*ran);
}

// Answers the new offer's id as hex. The identity is checked before any thread is used, since only
// a device that has an account can offer it.
asio::awaitable<Outcome> start_enrollment_offer(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  if (!core->identity_manager().has_identity()) co_return reject(ErrorKind::NoAccount, "no account");
  auto listener = std::make_shared<EnrollmentListener>(c.app);
  const auto ip = advertised_address();
  // core is empty after this move and must not be used again in the handler. The address and
  // listener are captured by value, so the body needs nothing from the coroutine's frame.
  std::function<Result<std::shared_ptr<enroll::EnrollEngineService>>()> body = over_core(
      std::move(core), [ip, listener](const CoreHandle& core) { return core->enrollment().start_offer(ip, listener); });
  // state stays usable after this wait because c was taken by value and its states pointer lives
  // in the coroutine frame. body is a named object for the reason given in forward_phases.
  auto started = co_await offloaded(std::move(body));
  if (!started) co_return reject(started.error());
  const std::string id = encoding::to_hex((*started)->enroll_id);
  // The lock is a temporary that ends with this statement, while the old offer lives in previous
  // until the handler finishes. Its destructor therefore runs outside the lock; the listener below
  // is swapped the same way.
  std::shared_ptr<EnrollOffer> previous = std::exchange(*state->enroll_offer.lock(), std::make_shared<EnrollOffer>(*started));
  std::shared_ptr<EnrollmentListener> previous_listener = std::exchange(*state->enroll_listener.lock(), listener);
  co_return Json(id);
}

// Answers from the slot alone and needs no session. The pointer is copied under the lock, which is
// released before the text is read.
Outcome enrollment_offer_qr(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  std::shared_ptr<EnrollOffer> offer = *state->enroll_offer.lock();
  if (!offer) return reject(ErrorKind::InvalidArgument, "no active enrollment offer");
  return Json(offer->service->qr_text);
}

// Unlike the QR command this asks the engine for its live offer instead of reading the slot, and
// passes on the engine's error if there is none to give.
Outcome enrollment_offer_code(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  PN_TRY(live, core->enrollment().live_offer());
  return Json(live->code_text);
}

asio::awaitable<Outcome> stop_enrollment_offer(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [](const CoreHandle& core) {
    core->enrollment().stop_offer();
    // over_core takes its return type from this lambda and must be able to return an unexpected in
    // it, so a body returning void would not compile.
    return Status{};
  });
  auto ran = co_await run_offloaded_null(std::move(body));
  // If the session closed while the body was queued, the answer is Cancelled and stop_offer never
  // ran; both slots are then left as they were.
  if (!ran) co_return ran;
  std::shared_ptr<EnrollOffer> offer = std::exchange(*state->enroll_offer.lock(), nullptr);
  std::shared_ptr<EnrollmentListener> listener = std::exchange(*state->enroll_listener.lock(), nullptr);
  co_return ran;
}

// Runs on the caller's thread and answers null without looking at any result of cancel_join.
Outcome cancel_enrollment_join(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  core->enrollment().cancel_join();
  return Json(nullptr);
}

// The arguments are read before the session is looked up, so a missing argument is reported ahead
// of a missing session. The id and words go to the engine as received, and its verdict is the
// answer.
asio::awaitable<Outcome> approve_joiner(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(enroll_id, c.args().required<std::string>("enrollId"));
  PN_CO_TRY(words, c.args().required<std::vector<std::string>>("expectedSas"));
  PN_CO_TRY(core, state->core());
  if (!core->identity_manager().has_identity()) co_return reject(ErrorKind::NoAccount, "no account");
  std::function<Status()> body = over_core(std::move(core), [enroll_id, words](const CoreHandle& core) {
    return core->enrollment().approve_joiner(enroll_id, words);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

// The joining device's user confirmed the words against the offering
// screen; until then the join proves nothing to the device it reached.
asio::awaitable<Outcome> confirm_enrollment_sas(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(enroll_id, c.args().required<std::string>("enrollId"));
  PN_CO_TRY(words, c.args().required<std::vector<std::string>>("expectedSas"));
  PN_CO_TRY(core, state->core());
  // Five or seven words are turned down here without using a thread; whether six words match is
  // decided by confirm_join.
  if (words.size() != 6) co_return reject(ErrorKind::InvalidArgument, "SAS must be 6 words");
  std::function<Status()> body = over_core(std::move(core), [enroll_id, words](const CoreHandle& core) {
    return core->enrollment().confirm_join(enroll_id, words);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> start_enroll_discovery(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  // Set before discovery starts, so that an offer seen right away already has a listener to go to.
  // stop_enroll_discovery does not clear it.
  core->enrollment().set_offer_seen_sink(std::make_shared<EnrollOfferSeenListener>(c.app));
  std::function<Status()> body =
      over_core(std::move(core), [](const CoreHandle& core) { return core->enrollment().start_discovery(); });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> stop_enroll_discovery(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [](const CoreHandle& core) {
    core->enrollment().stop_discovery();
    return Status{};
  });
  co_return co_await run_offloaded_null(std::move(body));
}

// Runs a join's body on its own thread; on success the page's listener is kept.
asio::awaitable<Outcome> begin_join(CoreState& state, std::shared_ptr<EnrollmentListener> listener,
                                    std::function<Result<std::string>()> body) {
  // state is a reference held across this wait. That holds because the callers await begin_join
  // directly, and their own frames keep c.states meanwhile.
  auto begun = co_await offloaded(std::move(body));
  if (!begun) co_return reject(begun.error());
  // Reached only on success, so a failed join does not displace the listener of an earlier one.
  // The old listener is released when the coroutine ends, outside the lock.
  std::shared_ptr<EnrollmentListener> previous = std::exchange(*state.enroll_listener.lock(), listener);
  co_return Json(std::move(*begun));
}

asio::awaitable<Outcome> begin_enrollment_from_qr(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(qr, c.args().required<std::string>("qrUri"));
  PN_CO_TRY(core, state->core());
  // A quick refusal before anything is queued; the body repeats the test.
  if (core->identity_manager().has_identity()) co_return reject(ErrorKind::AccountExists, "already enrolled");
  auto listener = std::make_shared<EnrollmentListener>(c.app);
  std::function<Result<std::string>()> body =
      over_core(std::move(core), [qr, listener](const CoreHandle& core) -> Result<std::string> {
        // The body may have waited for a thread, and an identity may have been created in that
        // time, so the earlier check alone is not enough.
        if (core->identity_manager().has_identity())
          return fail(enroll::enroll_pn(enroll::EnrollErrorKind::AlreadyProvisioned));
        auto target = enroll::EnrollQrPayload::parse(qr);
        if (!target) return std::unexpected(target.error());
        return core->enrollment().begin_join(*target, listener);
      });
  co_return co_await begin_join(*state, listener, std::move(body));
}

asio::awaitable<Outcome> begin_enrollment_from_code(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(code, c.args().required<std::string>("numericCode"));
  PN_CO_TRY(enroll_id, c.args().required<std::string>("enrollId"));
  PN_CO_TRY(core, state->core());
  if (core->identity_manager().has_identity()) co_return reject(ErrorKind::AccountExists, "already enrolled");
  // The code stays a string, so leading zeros count: "012345" passes, "12345" fails on length and
  // "01234a" on its last character.
  if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string::npos)
    co_return reject(ErrorKind::InvalidArgument, "numeric_code must be 6 digits");
  // An empty enrollId skips this test and is handed to find_by_code as it is. Any other value must
  // be 16 bytes in hex, which is 32 digits.
  if (!enroll_id.empty() && !encoding::from_hex_array<16>(enroll_id))
    co_return reject(ErrorKind::InvalidArgument, "bad enroll_id");
  auto listener = std::make_shared<EnrollmentListener>(c.app);
  std::function<Result<std::string>()> body =
      over_core(std::move(core), [code, enroll_id, listener](const CoreHandle& core) -> Result<std::string> {
        if (core->identity_manager().has_identity())
          return fail(enroll::enroll_pn(enroll::EnrollErrorKind::AlreadyProvisioned));
        // The seen offers are searched when the body runs, not when the command arrived, so the
        // lookup works on the offers known at that moment.
        auto target = core->enrollment().seen_offers()->find_by_code(code, enroll_id);
        if (!target) return std::unexpected(target.error());
        return core->enrollment().begin_join(*target, listener);
      });
  co_return co_await begin_join(*state, listener, std::move(body));
}

// This listener goes to the engine only. The enroll_listener slot is not touched, so stopping an
// offer or beginning a join does not replace it.
Outcome register_enrollment_listener(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  core->enrollment().set_invite_listener(std::make_shared<EnrollmentListener>(c.app));
  return Json(nullptr);
}

Outcome enrollment_offer_ble_qr(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  PN_TRY(qr, core->enrollment().ble_offer_qr());
  return Json(std::move(qr));
}

Outcome stop_enrollment_offer_ble(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  core->enrollment().stop_ble_offer();
  return Json(nullptr);
}

// Borrows begin_join although it starts an offer: both yield a string on success and keep the
// listener. No EnrollOffer is stored, so enrollment_offer_qr does not see a BLE offer;
// enrollment_offer_ble_qr asks the engine for its text.
asio::awaitable<Outcome> start_enrollment_offer_ble(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  if (!core->identity_manager().has_identity()) co_return reject(ErrorKind::NoAccount, "no account");
  auto listener = std::make_shared<EnrollmentListener>(c.app);
  std::function<Result<std::string>()> body = over_core(
      std::move(core), [listener](const CoreHandle& core) { return core->enrollment().start_ble_offer(listener); });
  co_return co_await begin_join(*state, listener, std::move(body));
}

asio::awaitable<Outcome> approve_joiner_ble(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(enroll_id, c.args().required<std::string>("enrollId"));
  PN_CO_TRY(words, c.args().required<std::vector<std::string>>("expectedSas"));
  PN_CO_TRY(core, state->core());
  if (!core->identity_manager().has_identity()) co_return reject(ErrorKind::NoAccount, "no account");
  // The shape of the id and the number of words are checked before a thread is taken; the
  // comparison itself is left to approve_ble_joiner.
  if (!encoding::from_hex_array<16>(enroll_id)) co_return reject(ErrorKind::InvalidArgument, "bad enroll_id");
  if (words.size() != 6) co_return reject(ErrorKind::InvalidArgument, "SAS must be 6 words");
  std::function<Status()> body = over_core(std::move(core), [enroll_id, words](const CoreHandle& core) {
    return core->enrollment().approve_ble_joiner(enroll_id, words);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> begin_enrollment_over_ble(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(device_id, c.args().required<std::string>("deviceId"));
  PN_CO_TRY(core, state->core());
  if (core->identity_manager().has_identity()) co_return reject(ErrorKind::AccountExists, "already enrolled");
  auto listener = std::make_shared<EnrollmentListener>(c.app);
  // nullopt stands where begin_enrollment_over_ble_qr passes the parsed QR payload: this join
  // starts from the device id alone.
  std::function<Result<std::string>()> body = over_core(std::move(core), [device_id, listener](const CoreHandle& core) {
    return core->enrollment().begin_ble_join(device_id, std::nullopt, listener);
  });
  auto begun = co_await begin_join(*state, listener, std::move(body));
  // begin_join answers a string on success, and this command replaces it with null. A failure is
  // passed through unchanged.
  if (begun && begun->is_string()) co_return Json(nullptr);
  co_return begun;
}

asio::awaitable<Outcome> begin_enrollment_over_ble_qr(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(device_id, c.args().required<std::string>("deviceId"));
  PN_CO_TRY(qr, c.args().required<std::string>("qrUri"));
  PN_CO_TRY(core, state->core());
  if (core->identity_manager().has_identity()) co_return reject(ErrorKind::AccountExists, "already enrolled");
  auto listener = std::make_shared<EnrollmentListener>(c.app);
  std::function<Result<std::string>()> body =
      over_core(std::move(core), [device_id, qr, listener](const CoreHandle& core) -> Result<std::string> {
        // The same second look at the identity as in begin_enrollment_from_qr, but answered with
        // account_exists instead of AlreadyProvisioned.
        if (core->identity_manager().has_identity()) return fail(PnError::account_exists());
        auto target = enroll::EnrollQrPayload::parse(qr);
        // A QR text that does not parse ends the command here, before begin_ble_join is called.
        if (!target) return std::unexpected(target.error());
        return core->enrollment().begin_ble_join(device_id, *target, listener);
      });
  co_return co_await begin_join(*state, listener, std::move(body));
}

// Makes no identity check of its own; what invite_device returns decides between null and an
// error.
asio::awaitable<Outcome> invite_device_to_account(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(key, c.args().required<std::string>("deviceKey"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body =
      over_core(std::move(core), [key](const CoreHandle& core) { return core->enrollment().invite_device(key); });
  co_return co_await run_offloaded_null(std::move(body));
}

// The id is copied into the body and goes to the engine unchecked, so an id it does not accept
// shows up as the error of accept_invite. Declining below works the same way.
asio::awaitable<Outcome> accept_enrollment_invite(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(enroll_id, c.args().required<std::string>("enrollId"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(
      std::move(core), [enroll_id](const CoreHandle& core) { return core->enrollment().accept_invite(enroll_id); });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> decline_enrollment_invite(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(enroll_id, c.args().required<std::string>("enrollId"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(
      std::move(core), [enroll_id](const CoreHandle& core) { return core->enrollment().decline_invite(enroll_id); });
  co_return co_await run_offloaded_null(std::move(body));
}

}  // namespace

// The array is static because the returned span only points into it. Each row sets exactly one of
// sync and async and leaves the other null. A sync handler finishes on the caller's thread, so
// work that may block belongs in an async one that goes through over_core.
std::span<const CommandRow> enrollment_commands() {
  static const CommandRow rows[] = {
      {.name = "start_enrollment_offer", .async = start_enrollment_offer},
      {.name = "enrollment_offer_qr", .sync = enrollment_offer_qr},
      {.name = "enrollment_offer_code", .sync = enrollment_offer_code},
      {.name = "stop_enrollment_offer", .async = stop_enrollment_offer},
      {.name = "cancel_enrollment_join", .sync = cancel_enrollment_join},
      {.name = "approve_joiner", .async = approve_joiner},
      {.name = "start_enroll_discovery", .async = start_enroll_discovery},
      {.name = "stop_enroll_discovery", .async = stop_enroll_discovery},
      {.name = "begin_enrollment_from_qr", .async = begin_enrollment_from_qr},
      {.name = "begin_enrollment_from_code", .async = begin_enrollment_from_code},
      {.name = "start_enrollment_offer_ble", .async = start_enrollment_offer_ble},
      {.name = "enrollment_offer_ble_qr", .sync = enrollment_offer_ble_qr},
      {.name = "approve_joiner_ble", .async = approve_joiner_ble},
      {.name = "stop_enrollment_offer_ble", .sync = stop_enrollment_offer_ble},
      {.name = "begin_enrollment_over_ble_qr", .async = begin_enrollment_over_ble_qr},
      {.name = "begin_enrollment_over_ble", .async = begin_enrollment_over_ble},
      {.name = "register_enrollment_listener", .sync = register_enrollment_listener},
      {.name = "invite_device_to_account", .async = invite_device_to_account},
      {.name = "accept_enrollment_invite", .async = accept_enrollment_invite},
      {.name = "decline_enrollment_invite", .async = decline_enrollment_invite},
      {.name = "confirm_enrollment_sas", .async = confirm_enrollment_sas},
  };
  return rows;
}

}  // namespace commands
}  // namespace pn::desktop
