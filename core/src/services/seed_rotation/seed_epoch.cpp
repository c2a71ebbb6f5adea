/*
 * Brings two devices of one account to the same seed epoch by passing rotation records from the
 * one ahead to the one behind. The initiator enters through run_exchange_within_limit, which races
 * run_exchange against a timer; the responder enters through answer_seed_epoch once it has the
 * other's announce. Both announce their own epoch before they call reconcile_epochs, which picks
 * the sender from the two revs. Records received are only returned, and a pending certificate is
 * left for reverify_pending_cert to check afterwards.
 */
#include "services/seed_rotation/seed_epoch.hpp"

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "identity/rotation.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/nearby/same_account/kex_responder.hpp"
#include "services/sessions/timeouts.hpp"

namespace pn::seed_rotation {

namespace {

namespace asio = boost::asio;
using rotation::codec::VersionedU64;

std::string epoch_text(const VersionedU64& v) { return fmt::format("rev {} value {}", v.rev, v.value); }

std::string short_limit(std::chrono::seconds s) { return fmt::format("{}s", s.count()); }

// Waits for a single message: anything but a records frame ends the exchange with a Protocol
// error.
asio::awaitable<Result<Records>> await_records(ControlTransportHandle sealed, Clock& clock, const std::string& peer) {
  auto recv = sessions::recv_control_with_timeout(clock, recv_boxed(sealed),
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(kRecordsWait));
  auto got = co_await std::move(recv);
  if (!got) {
    // The timeout is recognised by its message text and reworded to name the peer and the wait;
    // other errors pass through unchanged.
    if (got.error().message() == sessions::kRecvTimedOut)
      co_return fail(ErrorKind::Transport, "seed-epoch: peer {} sent no rotation records in {}", peer,
                     short_limit(kRecordsWait));
    co_return fail(got.error());
  }
  if (auto* frame = got->get_if<control::AccountRotateFrame>()) co_return std::move(frame->records);
  co_return fail(ErrorKind::Protocol, "seed-epoch: expected rotation records, got {}", got->kind_name());
}

}  // namespace

// Both ends run this with the two epochs swapped, so at most one sends while the other waits. With
// ours at rev 5 and theirs at 3 the newer records go out; with 3 and 5 this device waits; equal
// revs end it at once. An empty result therefore means that nothing was received. The store and
// the clock are held by reference and must outlive the coroutine.
asio::awaitable<Result<Records>> reconcile_epochs(EpochSource& store, ControlTransportHandle sealed, Clock& clock,
                                                  std::string peer, VersionedU64 ours, VersionedU64 theirs,
                                                  std::optional<SignedCertBody> pending_cert) {
  // Checked before anything is sent or awaited. A pending peer that passes has the higher rev, so
  // only the waiting branch below is left for it.
  if (pending_cert && theirs.rev <= ours.rev)
    co_return fail(ErrorKind::CertInvalid,
                   "rotation-heal: peer {} was admitted pending the chain but announced epoch rev {} against ours {} "
                   "— refused",
                   peer, theirs.rev, ours.rev);
  if (ours.rev > theirs.rev) {
    auto records = store.records_newer_than(theirs);
    if (!records) co_return fail(records.error());
    // Logged before the send, which moves the records out.
    log::info(log_targets::svc_account,
              {{"peer", peer},
               {"ours", epoch_text(ours)},
               {"theirs", epoch_text(theirs)},
               {"records", std::to_string(records->size())}},
              "seed-epoch MISMATCH: delivering rotation records to a sibling that is behind");
    auto send = send_boxed(sealed, ControlMessage(control::AccountRotateFrame{std::move(*records)}));
    if (auto sent = co_await std::move(send); !sent) co_return fail(sent.error());
    co_return Records{};
  }
  if (ours.rev == theirs.rev) co_return Records{};
  log::info(log_targets::svc_account, {{"peer", peer}, {"ours", epoch_text(ours)}, {"theirs", epoch_text(theirs)}},
            "seed-epoch MISMATCH: this device is behind, awaiting the rotation records");
  auto wait = await_records(sealed, clock, peer);
  co_return co_await std::move(wait);
}

asio::awaitable<Result<Records>> answer_seed_epoch(EpochSource& store, ControlTransportHandle sealed, Clock& clock,
                                                   std::string peer, control::WireVersioned<std::uint64_t> theirs,
                                                   std::optional<SignedCertBody> pending_cert) {
  auto ours = store.epoch();
  if (!ours) co_return fail(ours.error());
  // Our announce must be the first message back: the initiator reads exactly one message as the
  // epoch and fails with a Protocol error if records come first.
  auto send = send_boxed(sealed, ControlMessage(control::SeedEpoch{rotation::to_wire(*ours)}));
  if (auto sent = co_await std::move(send); !sent) co_return fail(sent.error());
  // The epoch passed on is the one just announced, not a fresh read, so both ends compare the same
  // pair even if the store changes meanwhile.
  auto reconcile = reconcile_epochs(store, std::move(sealed), clock, std::move(peer), *ours, rotation::from_wire(theirs),
                                    std::move(pending_cert));
  co_return co_await std::move(reconcile);
}

// Each step depends on the one before: the key exchange yields the session key, that key seals the
// channel, and the epochs and records travel only over the sealed channel. A failure at any step
// ends the exchange with that error.
asio::awaitable<Result<ExchangeResult>> run_exchange(EpochSource& store, ControlTransportHandle transport, Clock& clock,
                                                     ExchangeInput input, crypto::RandomSource& random) {
  // A new random session id is drawn for each exchange; if the random source fails, nothing has
  // been sent yet.
  std::array<std::uint8_t, 16> sid{};
  if (auto drawn = random.fill(sid); !drawn) co_return fail(ErrorKind::Internal, "seed-epoch csprng: {}", drawn.error());
  auto ours = store.epoch();
  if (!ours) co_return fail(ours.error());
  session_kex::AccountKeys lane{std::move(input.trusted_account_keys), std::move(input.removed_device_ids)};
  auto kex = outbound::initiate(transport, input.identity, sid, std::move(lane), clock);
  auto keys = co_await std::move(kex);
  if (!keys) co_return fail(keys.error());
  ControlTransportHandle sealed = nearby::same_account_kex::new_peer_seal(transport, keys->session_key,
                                                                          input.identity.device_pub,
                                                                          keys->peer_device_pub);
  ExchangeResult out;
  // The id is the hex SHA-256 of the device key from the key exchange, so it does not depend on
  // which device the caller meant to dial.
  out.peer_device_id = encoding::to_hex(crypto::sha256(keys->peer_device_pub));
  out.pending_cert = std::move(keys->pending_cert);
  auto send = send_boxed(sealed, ControlMessage(control::SeedEpoch{rotation::to_wire(*ours)}));
  if (auto sent = co_await std::move(send); !sent) co_return fail(sent.error());
  // This receive has no timeout of its own; run_exchange_within_limit is what bounds it.
  auto recv = recv_boxed(sealed);
  auto got = co_await std::move(recv);
  if (!got) co_return fail(got.error());
  const auto* theirs = got->get_if<control::SeedEpoch>();
  if (!theirs) co_return fail(ErrorKind::Protocol, "seed-epoch: expected an epoch announce, got {}", got->kind_name());
  out.theirs = rotation::from_wire(theirs->epoch);
  // The pending certificate is copied rather than moved, because the result still has to carry it
  // to the caller.
  auto reconcile = reconcile_epochs(store, sealed, clock, out.peer_device_id, *ours, rotation::from_wire(theirs->epoch),
                                    out.pending_cert);
  auto records = co_await std::move(reconcile);
  if (!records) co_return fail(records.error());
  out.records = std::move(*records);
  co_return out;
}

// The limit covers the key exchange as well as the records. If two seconds pass before the wait
// for records starts, that wait would end at twelve seconds, but the race ends at ten. On the
// responder's path the wait in await_records is the limit that counts.
asio::awaitable<Result<ExchangeResult>> run_exchange_within_limit(EpochSource& store, ControlTransportHandle transport,
                                                                  Clock& clock, ExchangeInput input,
                                                                  std::string peer_device_id,
                                                                  crypto::RandomSource& random) {
  auto body = run_exchange(store, transport, clock, std::move(input), random);
  auto timer = clock.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(kExchangeLimit));
  auto race = sessions::race_recv<ExchangeResult>(std::move(body), std::move(timer));
  auto first = co_await std::move(race);
  if (!first.got) {
    // No result and no timeout means the race itself was cancelled, which is reported as such and
    // not blamed on the peer.
    if (!first.timed_out) co_return fail(PnError::cancelled());
    co_return fail(ErrorKind::Transport, "seed-epoch: peer {} did not complete the exchange in {}", peer_device_id,
                   short_limit(kExchangeLimit));
  }
  auto result = std::move(*first.got);
  if (!result) co_return fail(result.error());
  // On a mismatch the whole result is dropped, including any records received.
  if (result->peer_device_id != peer_device_id) co_return fail(ErrorKind::Protocol, "seed-epoch: peer identity mismatch");
  co_return result;
}

// Meant to run once the received records have taken effect, with the account key that then holds.
// `peer` must be in the form run_exchange gives, the hex SHA-256 of the device key.
Status reverify_pending_cert(const crypto::PublicKey32& account_pub, const SignedCertBody& cert, const std::string& peer) {
  auto body = identity::cert::verify_device_cert(cert.body, cert.sig, account_pub);
  if (!body)
    return fail(ErrorKind::CertInvalid, "rotation-heal: peer {} cert still does not verify after the chain: {}", peer,
                body.error().message());
  // A certificate of another device of the account can carry a valid signature too, so the device
  // it names is compared as well.
  if (encoding::to_hex(crypto::sha256(body->did)) != peer)
    return fail(ErrorKind::CertInvalid, "rotation-heal: the re-verified cert names a different device");
  return {};
}

}  // namespace pn::seed_rotation
