/*
 * Settles which of several simultaneous removals may rotate the account, using claims exchanged
 * through the board. A claim is pushed as pending, and the fields that come back with the push are
 * searched for other devices' live claims. Depending on those, the remover goes ahead, gives way
 * at once, or polls until they are gone or the wait runs out. Going ahead only returns the
 * committed form of the claim; the caller publishes it after the install.
 */
#include "session/account/rotation_claims.hpp"

#include <vector>

#include "domain/record/record.hpp"
#include "identity/rotation.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"


namespace pn::account {

namespace {

struct Claim {
  std::string device;
  std::string state;
  control::AccountRotateWire record;
};

// The record's text is parsed back so that it nests as JSON rather than as a quoted string;
// `others` reverses this with `dump` and `read`.
nlohmann::ordered_json claim_value(const control::AccountRotateWire& record, std::string_view state) {
  nlohmann::ordered_json v;
  v["state"] = std::string(state);
  v["record"] = nlohmann::ordered_json::parse(record::write(record));
  return v;
}

// The other devices' claims on the account `me` is leaving: signed by its
// key, still live. A malformed one is passed over.
std::vector<Claim> others(const std::map<std::string, VersionedField>& fields, const AccountIdentity& me,
                          std::int64_t now_ms) {
  std::vector<Claim> out;
  for (const auto& [name, field] : fields) {
    if (!name.starts_with(kClaimPrefix)) continue;
    const std::string device = name.substr(kClaimPrefix.size());
    // The device id in the field's name must equal the field's writer, so a claim counts only when
    // the device it names wrote it. This device's own claim comes back with each pull and is left
    // out.
    if (device == me.device_id || field.writer != device || !field.value.is_object()) continue;
    const auto state = field.value.find("state");
    const auto rec = field.value.find("record");
    if (state == field.value.end() || !state->is_string() || rec == field.value.end()) continue;
    auto record = record::read<control::AccountRotateWire>(rec->dump());
    // The signature is checked against the key of the account being left, because a competing
    // rotation starts from that same key.
    if (!record || !rotation::signed_by(*record, me.account.public_key)) continue;
    Claim c{device, state->get<std::string>(), std::move(*record)};
    if (c.state == "withdrawn") continue;
    // A pending claim whose device stopped before installing it.
    const std::int64_t age = now_ms - c.record.new_roster_version.ts;
    // Only pending claims age out; a committed one counts however old it is. With a life of 120 s,
    // a record stamped 120,000 ms ago still counts and one stamped 120,001 ms ago does not.
    if (c.state == "pending" && age > std::chrono::milliseconds(kClaimLife).count()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

PnError claim_failed(const ServerApiError& e) {
  return PnError(ErrorKind::Transport, "the removal could not be announced to the account server: " + e.display());
}

}  // namespace

// All states share one field name per device, so pending, committed and withdrawn are successive
// values of the same field. The result is the account's whole set of fields after the push, which
// gives `claim` its first look at the others.
ServerResult<std::map<std::string, VersionedField>> RotationClaims::push_state(const AccountIdentity& me,
                                                                              const control::AccountRotateWire& record,
                                                                              std::string_view state) {
  std::map<std::string, VersionedField> push;
  const std::int64_t now_ms = clock_.unix_now_ms();
  // The clamp to 1 comes before the unsigned cast: a clock at or below zero would otherwise give 0
  // or wrap to a huge number.
  push.emplace(std::string(kClaimPrefix) + me.device_id,
               VersionedField{claim_value(record, state), static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 1)),
                              now_ms / 1000, me.device_id});
  return board_.exchange(me.account_id, std::move(push));
}

std::expected<ClaimOutcome, ClaimRefusal> RotationClaims::claim(const AccountIdentity& me,
                                                                const control::AccountRotateWire& record) {
  const auto mine = rotation::from_wire(record.new_roster_version);
  auto fields = push_state(me, record, "pending");
  // Once this device has left the account the board refuses its pushes, so no withdrawal is tried
  // on this path.
  if (!fields && board_.left(me.account_id))
    return std::unexpected(
        ClaimRefusal{PnError(ErrorKind::InvalidArgument, std::string(kConcurrentRemovalText)), std::nullopt, {}});
  if (!fields) return std::unexpected(ClaimRefusal{claim_failed(fields.error()), std::nullopt, {}});
  // The deadline uses the monotonic clock, so a wall clock change cannot stretch or cut the wait.
  // At 10,000 ms with a 500 ms poll, that is about 20 rounds.
  const std::int64_t deadline = clock_.monotonic_ms() + kClaimWait.count();
  for (;;) {
    bool outranked = false;
    bool waiting = false;
    // Wall time is read afresh each round, so a pending claim can lapse while this device waits
    // for it.
    for (const auto& c : others(*fields, me, clock_.unix_now_ms())) {
      // A committed claim ends the attempt whatever its rank, since that rotation is already
      // installed. Its record goes back to the caller to be followed.
      if (c.state == "committed") {
        log::warn(log_targets::svc_account, {{"peer", c.device.substr(0, 16)}},
                  "another device rotated the account first: this removal gives way and follows it");
        withdraw(me, record);
        return std::unexpected(ClaimRefusal{PnError(ErrorKind::InvalidArgument, std::string(kConcurrentRemovalText)),
                                            c.record, c.device});
      }
      // The other's version is the first argument: only a claim that strictly beats this one
      // outranks it, and a tie counts as waiting.
      if (rotation::codec::strictly_wins(rotation::from_wire(c.record.new_roster_version), mine))
        outranked = true;
      else
        waiting = true;
    }
    // Being outranked ends the attempt in the same round; lower-ranked claims end it only if one
    // still stands at the deadline.
    if (outranked || (waiting && clock_.monotonic_ms() >= deadline)) {
      log::warn(log_targets::svc_account, "another device of the account rotates it at the same moment: this "
                                          "removal gives way");
      withdraw(me, record);
      return std::unexpected(
          ClaimRefusal{PnError(ErrorKind::InvalidArgument, std::string(kConcurrentRemovalText)), std::nullopt, {}});
    }
    if (!waiting) break;
    // Every other claim still pending ranks below this one: its device gives
    // way when it sees this one; wait for it to be taken back.
    sleep_(kClaimPoll);
    // An empty push only pulls; this device's pending claim stays as it was first written.
    fields = board_.exchange(me.account_id, {});
    if (!fields && board_.left(me.account_id)) {
      log::warn(log_targets::svc_account, "this device followed another device's rotation while its removal waited: "
                                          "this removal gives way");
      return std::unexpected(
          ClaimRefusal{PnError(ErrorKind::InvalidArgument, std::string(kConcurrentRemovalText)), std::nullopt, {}});
    }
    if (!fields) {
      // The claim was already pushed by now, so it is taken back to spare other removers waiting
      // for it.
      withdraw(me, record);
      return std::unexpected(ClaimRefusal{claim_failed(fields.error()), std::nullopt, {}});
    }
  }
  return ClaimOutcome{claim_value(record, "committed").dump()};
}

// Best effort: a failure is only logged, and other devices then stop counting the pending claim
// once its life has passed.
void RotationClaims::withdraw(const AccountIdentity& me, const control::AccountRotateWire& record) {
  if (auto r = push_state(me, record, "withdrawn"); !r)
    log::warn(log_targets::svc_account, {{"error", r.error().display()}},
              "a rotation claim could not be taken back; it lapses on its own");
}

}  // namespace pn::account
