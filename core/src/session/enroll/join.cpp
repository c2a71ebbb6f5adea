// The joins this device runs, their install, and the material of an offer.
#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "identity/keystore/identities.hpp"
#include "identity/manager.hpp"
#include "identity/roster_store.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/fs/private_file.hpp"
#include "services/enroll/errors.hpp"
#include "services/account_link/link_book.hpp"
#include "session/enroll/enroll_service.hpp"
#include "session/roster/roster_service.hpp"
#include "transports/lan/control_net.hpp"

namespace pn::enroll {

namespace asio = boost::asio;

namespace {

// An offer whose first-line slots are full closes a newcomer unread: the
// join dials again a few times while the offering device sent nothing.
constexpr int kJoinDials = 4;
// Four dials have at most three pauses between them, 1.2 seconds in all.
constexpr std::chrono::milliseconds kRedialPause{400};

// Runs a LAN join from dial to report. The service is locked only at the end, so a long join does
// not keep it alive.
asio::awaitable<void> join_task(std::weak_ptr<EnrollService> weak, JoinerRun run, JoinKeys keys) {
  const std::string id = encoding::to_hex(run.target.enroll_id);
  transports::lan::ControlDialer dialer(run.clock);
  // A placeholder the type needs; both ways out of the loop have overwritten it.
  Result<JoinResult> outcome = std::unexpected(PnError::internal("unset"));
  for (int dial = 1;; ++dial) {
    // A dial that gets no connection ends the join at once. Only a connection that opened and then
    // closed unheard is tried again.
    auto socket = co_await dialer.dial_control_raw(run.target.address);
    if (!socket) {
      outcome = std::unexpected(socket.error());
      break;
    }
    auto wire = std::make_shared<EnrollLineWire>(std::move(*socket));
    // Each dial works on a copy with its own wire and heard flag, so an earlier dial cannot make
    // this one look answered. The abort signal, the words and the listener stay shared, and the
    // keys are the same for each dial.
    JoinerRun one = run;
    one.wire = wire;
    one.heard = std::make_shared<std::atomic<bool>>(false);
    outcome = co_await run_joiner(one, keys);
    wire->close();
    // Another dial needs a failure, silence from the offering device, no cancel and dials left. If
    // dials 1 to 3 fail unheard, each is followed by a pause; after the fourth, 4 >= 4 ends the
    // loop and its error is the one reported.
    if (outcome || one.heard->load() || run.abort->raised() || dial >= kJoinDials) break;
    log::info(log_targets::svc_enroll, {{"error", outcome.error().display()}},
              "the offering device closed the join before its words — dialling it again");
    (void)co_await run.clock->sleep_for(kRedialPause);
  }
  // Once installed the join stands: a cancel after it no longer undoes it.
  if (!outcome && run.abort->raised()) outcome = std::unexpected(enroll_pn(EnrollErrorKind::JoinCancelled));
  if (auto service = weak.lock()) service->finish_join(std::move(outcome), *run.listener, id);
}

}  // namespace

// Reads the account's seed, roster and profile afresh on each call, which is what lets
// offer_refresh pick up a change made while an offer was waiting.
Result<OfferMaterial> EnrollService::offer_material() {
  if (!parts_.identity->has_identity()) return fail(enroll_pn(EnrollErrorKind::NotProvisioned));
  auto identity = parts_.identity->keystore()->account_identity();
  if (!identity) return std::unexpected(identity.error());
  auto roster = parts_.roster->store();
  if (!roster) return std::unexpected(roster.error());
  OfferMaterial m;
  for (const auto& e : (*roster)->list_devices()) m.roster.push_back(SignedCertBody{e.cert_cbor, e.cert_sig});
  const LinkState link = parts_.link->status();
  for (const auto& [key, field] : link.profile.fields) m.profile.push_back(ProfileEntry{key, field.value, field.rev});
  m.device_pub = identity->device_pub;
  m.seed = identity->account.seed;
  // The sink holds the store, the change notice and the clock itself rather than the service, so
  // it does not depend on the service's life.
  m.sink = [store = *roster, changes = parts_.roster_changes, clock = parts_.clock](const SignedCertBody& cert) {
    auto added = store->add_cert(cert.body, cert.sig, 0, clock->unix_now_ms());
    // The notice goes out only when add_cert succeeded and answered true.
    if (added && *added) changes->roster_changed();
  };
  return m;
}

// Overwrites the seed, roster, profile and sink of a waiting offer from one reading of the
// account, so they belong together. On an error the offer and the sink are left as they were.
std::function<Status(EnrollOffer&, RosterSink&)> EnrollService::offer_refresh() {
  return [weak = weak_from_this()](EnrollOffer& offer, RosterSink& sink) -> Status {
    auto service = weak.lock();
    if (!service) return fail(PnError::internal("the enrollment service is gone"));
    auto now = service->offer_material();
    if (!now) return fail(now.error());
    // The joiner was given this device's public key with the offer, so unlike the seed and the
    // roster it cannot be swapped underneath.
    if (now->device_pub != offer.device_pub)
      return fail(enroll_pn(EnrollErrorKind::Precondition, "this device's key changed since the offer began"));
    offer.seed = now->seed;
    offer.roster = std::move(now->roster);
    offer.profile = std::move(now->profile);
    sink = std::move(now->sink);
    return {};
  };
}

// Answers false also when it cannot tell: the service is gone or the roster does not open.
std::function<bool(const std::string&)> EnrollService::joined_check() {
  return [weak = weak_from_this()](const std::string& device_id) {
    auto service = weak.lock();
    if (!service) return false;
    auto roster = service->parts_.roster->store();
    return roster && (*roster)->snapshot().entries.contains(device_id);
  };
}

// Returns the id as soon as the task is spawned, before a connection exists, so a failed dial
// reaches the caller through the listener and not through this Result.
Result<std::string> EnrollService::begin_join(const EnrollQrPayload& target,
                                              std::shared_ptr<EnrollmentListener> listener) {
  const std::string id = encoding::to_hex(target.enroll_id);
  JoinKeys keys{crypto::generate_ed25519_keypair(), crypto::x25519_ephemeral()};
  const JoinControls join = register_join();
  // The wire starts out null because join_task makes one for each dial.
  JoinerRun run{nullptr,    target,         "desktop", "desktop", std::move(listener), join.abort, parts_.clock,
                join.words, join_install()};
  JoinHandle<void> detached = parts_.runtime->spawn(join_task(weak_from_this(), std::move(run), std::move(keys)));
  (void)detached;
  return id;
}

JoinControls EnrollService::register_join() {
  JoinControls fresh{std::make_shared<AbortSignal>(), std::make_shared<WordsConfirmation>()};
  // From here cancel_join and confirm_join reach the new join. The old controls are held in a
  // local, so they are released after the lock is.
  JoinControls previous = std::exchange(*join_.lock(), fresh);
  return fresh;
}

// The confirmation is copied out, so confirm runs without the join lock. After cancel_join has
// emptied the slot there is none, and the call fails as if no join were showing words.
Status EnrollService::confirm_join(const std::string& enroll_id, std::vector<std::string> words) {
  if (words.size() != 6) return fail(enroll_pn(EnrollErrorKind::InvalidInput, "SAS must be 6 words"));
  std::shared_ptr<WordsConfirmation> current = join_.lock()->words;
  if (!current) return fail(enroll_pn(EnrollErrorKind::InvalidInput, "no enrollment join is showing words"));
  return current->confirm(enroll_id, std::move(words));
}

// With the service gone the install fails before anything is written, and since it comes ahead of
// the acknowledgement, none is sent for an account that was not stored.
JoinInstall EnrollService::join_install() {
  return [weak = weak_from_this()](JoinResult& result) -> Status {
    auto service = weak.lock();
    if (!service) return fail(PnError::internal("the enrollment service is gone"));
    return service->install(result);
  };
}

void EnrollService::cancel_join() {
  // Abort and words leave the slot together, so a second cancel does nothing and a later
  // confirmation finds no join.
  std::shared_ptr<AbortSignal> abort = std::exchange(*join_.lock(), JoinControls{}).abort;
  if (!abort) return;
  // Raised before the pending table is searched: if a link coming up takes the entry first, the
  // join it starts carries a signal that is already raised.
  abort->raise();
  // A join still waiting for its BLE link has no task to hear the signal.
  std::optional<PendingBleEnroll> dialling =
      ble_pending_.take_if([&](const PendingBleEnroll& e) { return e.join.abort == abort; });
  if (dialling)
    dialling->listener->on_enrollment_aborted(dialling->target ? encoding::to_hex(dialling->target->enroll_id) : "",
                                              "cancelled");
}

// Tells a join that was aborted from one that failed by the error's kind and its message text, so
// the wording of those errors is part of the contract with this method.
void EnrollService::finish_join(Result<JoinResult> outcome, EnrollmentListener& listener, const std::string& id) {
  if (!outcome) {
    const PnError& e = outcome.error();
    const std::string& text = e.message();
    if (e.kind() == ErrorKind::VerificationFailed && text.find("offer aborted") != std::string::npos) {
      // The first match wins: a message with "offer aborted" and "lockout" is reported as
      // "lockout", and one naming none of the three reasons as "cancelled".
      const char* reason = text.find("sas-mismatch") != std::string::npos    ? "sas-mismatch"
                           : text.find("code-mismatch") != std::string::npos ? "code-mismatch"
                           : text.find("lockout") != std::string::npos       ? "lockout"
                                                                             : "cancelled";
      listener.on_enrollment_aborted(id, reason);
    } else if (e.kind() == ErrorKind::VerificationFailed && text.starts_with("SAS mismatch")) {
      listener.on_enrollment_aborted(id, "sas-mismatch");
    } else if (e.kind() == ErrorKind::Cancelled) {
      listener.on_enrollment_aborted(id, "cancelled");
    } else {
      listener.on_enrollment_failed(id, e);
    }
    return;
  }
  // The account is this device's already (installed before the ack).
  if (!outcome->acknowledged)
    log::warn(log_targets::svc_enroll, {{"enroll_id", id}},
              "this device joined the account but its acknowledgement did not go out; the offering device learns of "
              "it with the next roster exchange");
  // Comes before the completion report, so the profile and the roster notice are dealt with when
  // the page hears. Its failures are logged only, because the account is already installed.
  settle(*outcome);
  // The install only ever takes a device without an account into one, so
  // the account changed: the follow-up starts once, before the page hears.
  parts_.account_changes->follow_up_later();
  listener.on_enrollment_completed(id, outcome->credential.cert.body);
}

// Runs before the acknowledgement. The checks come first, then the files, then the key store's
// write, which is the step that makes the account exist, and last the record in memory.
Status EnrollService::install(JoinResult& r) {
  auto& manager = *parts_.identity;
  auto& ks = *manager.keystore();
  TlsKeyPair tls = std::move(r.tls);
  // A TLS pair the device already uses as its nearby identity is kept in place of the join's new
  // one, so its TLS certificate does not change with the join.
  if (auto nearby = ks.nearby_identity(); nearby && !nearby->tls_cert_der.empty()) {
    tls.key_der = nearby->tls_key_der;
    tls.cert_der = nearby->tls_cert_der;
  }
  // Held to the end of the method, so two installs cannot both pass the account check and then
  // both write.
  auto writes = manager.lock_writes();
  if (ks.has_account()) return fail(PnError::account_exists());
  // The account key is derived from the received seed and compared with the certificate, which
  // shows that the two belong together. The device key must be the one this join generated, or the
  // certificate was issued for another device.
  const auto account = crypto::ed25519_from_seed(r.credential.seed.span());
  auto body = CertBody::from_cbor(r.credential.cert.body);
  if (!body) return std::unexpected(body.error());
  if (body->aid != account.public_key) return fail(PnError::internal("enroll cert aid != account from seed"));
  if (body->did != r.keys.device.public_key) return fail(PnError::internal("enroll cert did != joiner device pubkey"));
  // What the key store's write makes real, written first: the account's
  // devices and this device's certificate, both inert until the keys are
  // there (the roster is checked against the account when it opens). A
  // crash before the key store's write leaves no account.
  if (auto w = write_roster_ahead(manager.data_dir(), r, parts_.clock->unix_now_ms()); !w) return w;
  if (auto w = SelfCert::write_file(manager, r.credential.cert); !w) return w;
  if (auto w = ks.install_identity(r.credential.seed.span(), r.keys.device, tls, r.keys.x25519); !w) {
    // Removes the certificate written just above. A failed removal is only logged, so the caller
    // still gets the key store's error.
    if (auto ec = fs_util::remove_file(manager.data_dir() / std::string(kSelfCertFile)))
      log::warn(log_targets::svc_enroll, {{"error", ec.message()}},
                "the certificate of an enrollment that was not installed could not be removed; it is never read");
    return w;
  }
  SelfCertRecord rec;
  rec.aid = account.public_key;
  rec.did = r.keys.device.public_key;
  rec.account_id = key_id_hex(rec.aid);
  rec.device_id = key_id_hex(rec.did);
  rec.cert = r.credential.cert;
  // Handed over only after the key store took the keys, so a failed install leaves the manager's
  // record as it was.
  manager.set_record(std::move(rec));
  return {};
}

// Builds the new account's roster from the credential and saves it. A failed save is returned, and
// install then stops before the keys are written.
Status EnrollService::write_roster_ahead(const std::filesystem::path& data_dir, const JoinResult& r, std::int64_t now) {
  const std::string own = key_id_hex(r.keys.device.public_key);
  // An empty store for this account and device, used only to check entries.
  RosterStore check(data_dir, own, r.credential.aid, RosterState{});
  RosterState state;
  state.version = {1, 1, now, own};
  auto add = [&](const SignedCertBody& cert) {
    // A certificate that does not parse or pass the check is left out without failing the join.
    auto entry = RosterEntry::from_cert(cert.body, cert.sig, 0, now);
    if (!entry || check.check_entry(*entry)) return;  // the roster open would drop it too
    const std::string device_id = entry->device_id;
    state.entries.insert_or_assign(device_id, std::move(*entry));
  };
  for (const auto& cert : r.credential.roster) add(cert);
  // This device's own certificate goes in last and replaces an entry with the same id. A roster of
  // A, B and an older certificate of this device still ends as three entries, with the new one
  // kept.
  add(r.credential.cert);
  return RosterStore(data_dir, own, r.credential.aid, std::move(state)).save();
}

// The part of a join that may fail without undoing it: problems are logged and nothing is
// returned. An empty profile leaves the link's state untouched.
void EnrollService::settle(JoinResult& r) {
  if (!r.credential.profile.empty()) {
    auto profile = r.credential.profile;
    std::vector<ProfileFields::Entry> entries;
    entries.reserve(profile.size());
    for (const auto& e : profile) entries.push_back({e.key, e.value, e.number});
    // The merge takes whole seconds, so the division drops the rest: 1,999 ms becomes 1.
    const std::int64_t now_ms = parts_.clock->unix_now_ms();
    auto merged = parts_.link->change([&entries, now_ms](LinkState& link) {
      return account_link::adopt_profile_fields(link, entries, now_ms / 1000);
    });
    if (!merged)
      log::warn(log_targets::svc_enroll, {{"error", merged.error().display()}},
                "the account profile of an enrollment was not stored");
  }
  // The store opens from the roster written ahead of the install.
  if (auto roster = parts_.roster->store(); !roster)
    log::warn(log_targets::svc_enroll, {{"error", roster.error().display()}},
              "the roster of an enrollment could not be opened");
  else
    parts_.roster_changes->roster_changed();
}

}  // namespace pn::enroll
