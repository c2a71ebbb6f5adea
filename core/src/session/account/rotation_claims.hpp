#pragma once
// Two devices of one account removing a device at the same moment would
// each make a new account key from the same old one and split the account
// in two. Before its record is installed, a remover claims the rotation in
// the old account's synced fields ("rotation.claim." and its device id, the
// record inside): it pushes its claim, pulls every claim, and goes ahead
// only when no other live claim stands, or when it outranks every other
// that is still pending and those are then taken back. A pending claim
// older than a claim's life no longer counts (its device stopped). Once
// installed, the claim is published as committed; a device that finds a
// committed claim follows that rotation and refuses its own.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "domain/wire/control/account_messages.hpp"
#include "identity/keystore/identities.hpp"
#include "platform/clock/clock.hpp"
#include "session/account_server/clients.hpp"

namespace pn::account {

inline constexpr std::string_view kClaimPrefix = "rotation.claim.";
// How long a remover waits for an outranked pending claim to be taken back.
inline constexpr std::chrono::milliseconds kClaimWait{10'000};
inline constexpr std::chrono::milliseconds kClaimPoll{500};
inline constexpr std::chrono::seconds kClaimLife{120};

inline constexpr std::string_view kConcurrentRemovalText =
    "another device of this account removed a device at the same moment; this removal was not made and this "
    "device follows that one — if the device is still listed, remove it again";

// The synced fields of an account, as a remover reaches them.
class ClaimBoard {
 public:
  virtual ~ClaimBoard() = default;
  // Pushes `push` under the account `account_id` as written by this device,
  // then pulls that account's fields whole (blocking).
  virtual ServerResult<std::map<std::string, VersionedField>> exchange(const std::string& account_id,
                                                                       std::map<std::string, VersionedField> push) = 0;
  // Whether this device is no longer on `account_id`: it took another
  // remover's rotation while its own claim waited (the board then refuses it).
  virtual bool left(const std::string& account_id) = 0;
};

struct ClaimOutcome {
  std::string committed;  // the claim's committed form, published after the install
};

struct ClaimRefusal {
  PnError error;
  // Another remover's committed record, signed by the old key: followed.
  std::optional<control::AccountRotateWire> follow;
  std::string follow_from;  // its device id
};

class RotationClaims {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  RotationClaims(ClaimBoard& board, Clock& clock, Sleep sleep)
      : board_(board), clock_(clock), sleep_(std::move(sleep)) {}

  // `me`: this device on the old account, `record` its rotation.
  std::expected<ClaimOutcome, ClaimRefusal> claim(const AccountIdentity& me, const control::AccountRotateWire& record);
  // The claim taken back (the install failed, or this remover gave way).
  void withdraw(const AccountIdentity& me, const control::AccountRotateWire& record);

 private:
  ServerResult<std::map<std::string, VersionedField>> push_state(const AccountIdentity& me,
                                                                 const control::AccountRotateWire& record,
                                                                 std::string_view state);

  ClaimBoard& board_;
  Clock& clock_;
  const Sleep sleep_;
};

}  // namespace pn::account
