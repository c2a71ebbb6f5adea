// Enrollment invites: the inviter dials a nearby device and writes the
// invite once the link is up; the invited device asks its user, and an
// accept runs the ordinary join over the same link.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "identity/manager.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "session/discovery/discovery.hpp"
#include "session/enroll/ble_wire.hpp"
#include "session/enroll/enroll_service.hpp"
#include "services/enroll/errors.hpp"
#include "wires/ble/service.hpp"

namespace pn::enroll {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Stands in a declining Abort where an enroll id goes; run_inviter takes an Abort as a decline
// without reading its id or reason.
constexpr std::string_view kZeroId = "00000000000000000000000000000000";

// Writes the invite, races the reply against kInviteWait, and on a Hello takes the offer out of
// its cell and hands it to run_offerer. Every exit before that goes through report or aborted, so
// the listener hears one outcome. The context is held by value because the slot and the pending
// table may be emptied while the task waits.
asio::awaitable<void> run_inviter(std::weak_ptr<EnrollService> weak, InviteContext ctx,
                                  std::shared_ptr<wires::ble::BleRawConn> raw, std::shared_ptr<Clock> clock) {
  // The dialled link goes before any report: a user who invites again at
  // once must find the radio's one link slot free.
  std::function<Status(EnrollOffer&, RosterSink&)> refresh;
  std::function<bool(const std::string&)> joined;
  // The strong pointer ends with this block, so the wait for an answer, up to 180 seconds, does
  // not keep the service alive; both callbacks hold it weakly too.
  if (auto service = weak.lock()) {
    refresh = service->offer_refresh();
    joined = service->joined_check();
  }
  // Optional so that report and aborted can end the use early; on a path that calls neither, it
  // ends with the coroutine.
  std::optional<EnrollService::ConnUse> use;
  use.emplace(std::move(weak), raw->conn_id(), EnrollService::ConnUse::Link::Dialled);
  const std::string id = encoding::to_hex(ctx.enroll_id);
  auto report = [&](const PnError& e) {
    use.reset();
    ctx.listener->on_enrollment_failed(id, e);
  };
  auto aborted = [&](const std::string& reason) {
    use.reset();
    ctx.listener->on_enrollment_aborted(id, reason);
  };
  // The context carries the offer's public keys only inside its QR text, so the text is parsed
  // back to fill the invite.
  auto own = EnrollQrPayload::parse(ctx.qr);
  if (!own) co_return report(own.error());
  auto wire = std::make_shared<EnrollBleWire>(std::move(raw));
  auto sent = co_await wire->send(Invite{encoding::to_hex(own->enroll_id), encoding::to_hex(own->e_eph_pub),
                                         encoding::to_hex(own->e_device_pub), ctx.offerer_name,
                                         ctx.offerer_device_type, ctx.offerer_account_id});
  if (!sent) co_return report(sent.error());
  auto reply = wire->recv();
  auto limit = clock->sleep_for(kInviteWait);
  // The first of the two to finish cancels the other: index 0 is the reply, index 1 the timer.
  auto raced = co_await (std::move(reply) || std::move(limit));
  if (raced.index() == 1)
    co_return report(enroll_pn(EnrollErrorKind::Unavailable, "enrollment invite response timed out"));
  auto& msg = std::get<0>(raced);
  if (!msg) co_return report(msg.error());
  if (std::holds_alternative<Abort>(*msg)) co_return aborted("declined");
  if (!std::holds_alternative<Hello>(*msg))
    co_return report(enroll_pn(EnrollErrorKind::Refused, "unexpected reply to enrollment invite"));
  auto hello = decode_hello(*msg);
  if (!hello) co_return report(hello.error());
  // The user stopped the offer while the invite was out: the accept gets nothing.
  if (ctx.stop->load()) {
    (void)co_await wire->send(Abort{id, "cancelled"});
    co_return aborted("cancelled");
  }
  // Taking the offer and emptying the cell happen under one lock, so of two joiners racing for a
  // shared cell one gets it and the other reads nullopt. It comes after the reply, hello and stop
  // checks, so an invite that fails there leaves the offer in its cell for another joiner.
  std::optional<EnrollOffer> offer = std::exchange(*ctx.offer->lock(), std::nullopt);
  if (!offer) co_return report(enroll_pn(EnrollErrorKind::Refused, "enrollment offer already consumed"));
  // The context's members are copied, not moved: report still needs its listener if the run fails.
  OffererRun run{wire, ctx.stop, ctx.approval, ctx.listener, ctx.roster_sink, clock, std::move(refresh),
                 std::move(joined)};
  auto ran = co_await run_offerer(std::move(run), std::move(*offer), std::move(*hello));
  if (!ran) report(ran.error());
}

// The "type" of a line that is a JSON object with a text "type".
std::optional<std::string> line_type(const std::string& line) {
  // With exceptions turned off, text that is no JSON comes back as a discarded value instead of
  // throwing.
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto it = json.find("type");
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// An empty optional equals no string: {"type":"enroll-invite"} gives true, while {"type":7}, a
// JSON array or broken text gives false.
bool is_invite_line(const std::string& line) { return line_type(line) == "enroll-invite"; }

// Needs a BLE offer that is up and not stopped. It returns once the dial is under way; the
// invite's outcome reaches the offer's listener from run_inviter.
Status EnrollService::invite_device(const std::string& device_key) {
  auto record = ble_offer();
  if (!record || record->stop->load())
    return fail(enroll_pn(EnrollErrorKind::Precondition,
                          "no armed enrollment offer; call start_enrollment_offer_ble first"));
  // The three empty strings are the offerer's name, device type and account id, filled in below.
  // Without a readable certificate the first two stay empty and the invite still goes out.
  InviteContext ctx{record->qr, {}, {}, {}, record->offer, record->approval, record->listener,
                    record->roster_sink, record->enroll_id, record->stop};
  const auto& manager = parts_.identity;
  if (auto cert = manager->self_cert())
    if (auto body = CertBody::from_cbor(cert->body)) {
      ctx.offerer_name = body->name;
      ctx.offerer_device_type = body->type;
    }
  ctx.offerer_account_id = manager->account_id().value_or("");

  std::vector<UnifiedDevice> rows = parts_.devices->snapshot();
  auto row = std::find_if(rows.begin(), rows.end(), [&](const UnifiedDevice& d) { return d.key == device_key; });
  if (row == rows.end())
    return fail(enroll_pn(EnrollErrorKind::Precondition, "no unified device with key " + device_key));
  if (!row->ble_addr)
    return fail(enroll_pn(EnrollErrorKind::Precondition,
                          "target has no BLE handle; LAN-only invite is not yet supported"));
  const std::string handle = *row->ble_addr;
  // The entry goes in before the dial, because start_invite_on_link looks it up by this handle as
  // soon as the link is up.
  if (auto held = invites_.insert(handle, std::move(ctx),
                                  enroll_pn(EnrollErrorKind::Unavailable,
                                            fmt::format("too many pending BLE invites (cap {})", kPendingCap)));
      !held)
    return held;
  auto ble = parts_.ble;
  Status dialled = ble ? ble->dial(handle, true)
                       : Status(fail(PnError::transport("ble not started (no radio); set_ble_radio + start first")));
  if (!dialled) {
    // A refused dial brings no link to claim the entry. Left in, it would hold one of the capped
    // places and could go out on a later link to the same device.
    std::optional<InviteContext> dropped = invites_.take(handle);
    return dialled;
  }
  ble->arm_dial_watchdog(handle);
  return {};
}

// Taking the entry claims it, so a second link to the same handle finds nothing and gets false.
// True means the invite's task now runs on this conn.
bool EnrollService::start_invite_on_link(const std::string& peer_handle, const std::string& conn_id) {
  std::optional<InviteContext> ctx = invites_.take(peer_handle);
  if (!ctx) return false;
  auto raw = parts_.ble ? parts_.ble->raw_conn(conn_id) : nullptr;
  if (!raw) return false;
  JoinHandle<void> detached =
      parts_.runtime->spawn(run_inviter(weak_from_this(), std::move(*ctx), std::move(raw), parts_.clock));
  (void)detached;
  return true;
}

std::size_t EnrollService::pending_invites() { return invites_.size(); }

// Checks the invite, asks the user, waits for the decision and runs the join on the same link. A
// failing Status means the invite was refused or ended undecided; a decline and a finished join
// both return success, since the listener hears how the join went.
asio::awaitable<Status> EnrollService::receive_invite(std::shared_ptr<wires::ble::BleRawConn> raw, std::string line) {
  auto decoded = decode_message(line);
  if (!decoded) co_return fail(enroll_pn(EnrollErrorKind::Refused, "enroll-invite decode: " + decoded.error().message()));
  const auto* invite = std::get_if<Invite>(&*decoded);
  if (!invite) co_return fail(enroll_pn(EnrollErrorKind::UnexpectedMessage, "expected enroll-invite"));
  // These three fields become the join's target after an accept, so they are checked before the
  // user is asked.
  auto id = hex16(invite->enroll_id, "enrollId");
  if (!id) co_return std::unexpected(id.error());
  auto eph = hex32(invite->eph_pub, "ephPub");
  if (!eph) co_return std::unexpected(eph.error());
  auto dev = hex32(invite->device_pub, "devicePub");
  if (!dev) co_return std::unexpected(dev.error());
  const std::string e = encoding::to_hex(*id);
  // The Abort goes out before the error is returned, so the inviter's wait ends at once instead of
  // running to its 180 seconds.
  auto refuse = [&](PnError error) -> Status {
    (void)raw->write_line(encode_message(Abort{std::string(kZeroId), "invite-declined"}));
    return fail(std::move(error));
  };
  {
    // Only an undecided invite blocks a new one; a decided one still in the slot is replaced
    // below.
    auto slot = recipient_.lock();
    if (*slot && *(*slot)->decision.lock() == InviteDecision::Pending)
      co_return refuse(enroll_pn(EnrollErrorKind::Refused, "an enrollment invite is already pending"));
  }
  if (parts_.identity->has_identity()) co_return refuse(enroll_pn(EnrollErrorKind::AlreadyProvisioned));
  std::shared_ptr<EnrollmentListener> listener = *invite_listener_.lock();
  if (!listener) co_return refuse(enroll_pn(EnrollErrorKind::Refused, "no enrollment listener registered for invites"));
  auto recipient = std::make_shared<InviteRecipient>();
  recipient->enroll_id_hex = e;
  // The slot is filled before the listener is called, so an answer given from inside that call
  // already finds its invite.
  std::shared_ptr<InviteRecipient> dropped = std::exchange(*recipient_.lock(), recipient);
  // The user decides without a clock of their own, but not past the link
  // nor past the inviter's own wait: a later decision finds no invite. The
  // wait counts from the invite's arrival, before the user is asked.
  const std::int64_t deadline = parts_.clock->monotonic_ms() + std::chrono::milliseconds(kInviteWait).count();
  listener->on_enrollment_invite(e, invite->offerer_name, invite->offerer_device_type, invite->offerer_account_id);

  const auto& queue = raw->inbound();
  InviteDecision decision = InviteDecision::Pending;
  for (;;) {
    // Both notices are armed before the state is read, so a decision or a close that lands between
    // the read and the subscribe comes after the ticket that subscribe is given.
    const auto woken = recipient->wake.arm();
    const auto changed = queue->arm();
    decision = *recipient->decision.lock();
    // The decision is looked at before the link and the clock, so an answer already stored counts
    // even when the deadline has just passed.
    if (decision != InviteDecision::Pending) break;
    if (queue->closed() || parts_.clock->monotonic_ms() >= deadline) break;
    auto wakeup = std::make_shared<async_runtime::Wakeup>(co_await asio::this_coro::executor);
    recipient->wake.subscribe(woken, wakeup);
    queue->subscribe(changed, wakeup);
    auto wait = wakeup->wait();
    // The deadline is absolute, so wake-ups do not extend it: an invite that arrived at 1,000 ms
    // ends at 181,000 ms, also after a wake at 100,000 ms.
    auto timer = parts_.clock->sleep_until(deadline);
    (void)co_await (std::move(wait) || std::move(timer));
  }
  if (decision == InviteDecision::Pending) {
    // With the slot empty, a late accept or decline fails with "no pending invite for enroll_id".
    clear_recipient(e);
    co_return fail(enroll_pn(EnrollErrorKind::Link, "the enrollment invite ended undecided"));
  }
  if (decision == InviteDecision::Decline) {
    (void)raw->write_line(encode_message(Abort{std::string(kZeroId), "invite-declined"}));
    clear_recipient(e);
    co_return Status{};
  }
  EnrollQrPayload target{*id, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0), *eph, *dev};
  const JoinControls join = register_join();
  JoinerRun run{std::make_shared<EnrollBleWire>(raw), target, "desktop", "desktop", listener, join.abort,
                parts_.clock, join.words, join_install()};
  // Kept aside because run is moved into run_joiner and the signal is read afterwards.
  auto abort = run.abort;
  Result<JoinResult> outcome =
      co_await run_joiner(std::move(run), JoinKeys{crypto::generate_ed25519_keypair(), crypto::x25519_ephemeral()});
  // A failure after a cancel is reported as the cancel; a success stands, since the account is
  // already installed.
  if (!outcome && abort->raised()) outcome = std::unexpected(enroll_pn(EnrollErrorKind::JoinCancelled));
  finish_join(std::move(outcome), *listener, e);
  clear_recipient(e);
  co_return Status{};
}

// The record is copied out of the slot, so the decision is stored and the waiter woken without
// holding the slot's lock.
Status EnrollService::decide_invite(const std::string& enroll_id, InviteDecision decision) {
  std::shared_ptr<InviteRecipient> recipient;
  {
    auto slot = recipient_.lock();
    if (!*slot || (*slot)->enroll_id_hex != enroll_id)
      return fail(enroll_pn(EnrollErrorKind::Precondition, "no pending invite for enroll_id"));
    recipient = *slot;
  }
  *recipient->decision.lock() = decision;
  // Must follow the store: a waiter woken earlier could read Pending and go back to sleep.
  recipient->wake.notify_all();
  return {};
}

Status EnrollService::accept_invite(const std::string& enroll_id) {
  // Asked again here because the device may have gained an account while the user was deciding.
  if (parts_.identity->has_identity()) return fail(enroll_pn(EnrollErrorKind::AlreadyProvisioned));
  return decide_invite(enroll_id, InviteDecision::Accept);
}

Status EnrollService::decline_invite(const std::string& enroll_id) {
  return decide_invite(enroll_id, InviteDecision::Decline);
}

// The id is compared so that an older invite's clean-up leaves a newer one in place. The record is
// declared before the lock, so it is released after the lock is.
void EnrollService::clear_recipient(const std::string& enroll_id) {
  std::shared_ptr<InviteRecipient> gone;
  auto slot = recipient_.lock();
  if (*slot && (*slot)->enroll_id_hex == enroll_id) gone = std::exchange(*slot, nullptr);
}

}  // namespace pn::enroll
