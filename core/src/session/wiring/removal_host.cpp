/*
 * Connects a device removal to the services that carry it out, locking each one for the length of
 * a call. claim puts the rotation on the account server's field board and hands back the committed
 * value, or, when another remover was first, queues that rotation for install and fails. withdraw
 * goes to the same board through the same adapter. The account move has its own calls to record,
 * discard or run it, and these are separate from the claim.
 */
#include "session/wiring/removal_host.hpp"

#include <thread>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/clock/clock.hpp"
#include "session/account/account_service.hpp"
#include "session/account/rotation_claims.hpp"
#include "session/account_change/account_changes.hpp"
#include "session/account_move/move_recorder.hpp"
#include "session/account_server/account_server.hpp"
#include "services/account_link/server_heal.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "session/roster/roster_service.hpp"
#include "session/seed_epoch/seed_epoch_service.hpp"

namespace pn::account {

namespace {

// Counts tries, not retries: four tries have three pauses between them, of 400, 800 and 1200 ms,
// so at most 2.4 s is spent waiting on top of the exchanges.
constexpr int kBoardAttempts = 4;
constexpr std::chrono::milliseconds kBoardPause{400};

// The account services' field exchange, a server error or a lost answer
// tried again a few times: a removal is not refused for one of them.
class AccountBoard final : public ClaimBoard {
 public:
  explicit AccountBoard(std::shared_ptr<AccountService> account) : account_(std::move(account)) {}
  // Returns at once on success, on the last try, or on an error that is not of the Backoff class,
  // since repeating those would not help. The push map is not moved from, so each try sends the
  // same fields.
  ServerResult<std::map<std::string, VersionedField>> exchange(const std::string& account_id,
                                                               std::map<std::string, VersionedField> push) override {
    for (int attempt = 1;; ++attempt) {
      auto got = account_->exchange_fields(account_id, push);
      if (got || attempt >= kBoardAttempts ||
          server_heal::error_class(got.error()) != server_heal::HealClass::Backoff)
        return got;
      // Sleeps on the calling thread, so an exchange must not be run where blocking would stall
      // other work.
      std::this_thread::sleep_for(kBoardPause * attempt);
    }
  }
  // True as soon as the current account differs from the one the claim was started for, so a claim
  // can notice an account switch midway.
  bool left(const std::string& account_id) override { return account_->current_account_id() != account_id; }

 private:
  const std::shared_ptr<AccountService> account_;
};

class ServiceRemovalHost final : public device_removal::RemovalHost {
 public:
  explicit ServiceRemovalHost(RemovalParts parts) : parts_(std::move(parts)) {}

  void replace_rotation_notices(const device_removal::ReceiverRotationNotice& notice) override {
    if (const auto receive = parts_.receive.lock()) receive->replace_rotation_notices(notice);
  }
  void notify_roster_listener() override {
    if (const auto roster = parts_.roster.lock()) roster->roster_changed();
  }
  // There are three results: a committed string when the claim was made, success holding no string
  // when there is no server to claim on, and an error otherwise. A caller must tell the first two
  // apart.
  Result<std::optional<std::string>> claim(const AccountIdentity& me,
                                           const control::AccountRotateWire& record) override {
    const auto account = parts_.account.lock();
    const auto server = parts_.server.lock();
    // No account server set: there is no place another remover would look.
    if (!account || !server || !server->link().base_url()) return std::optional<std::string>();
    // The board and the claims live on this stack frame, and the claim runs to its end here,
    // pauses included.
    AccountBoard board(account);
    RotationClaims claims(board, *parts_.clock, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    auto claimed = claims.claim(me, record);
    if (claimed) return std::optional<std::string>(std::move(claimed->committed));
    // The rotation another remover made first: this device follows it.
    if (claimed.error().follow)
      if (const auto seed_epoch = parts_.seed_epoch.lock())
        seed_epoch->install_later({std::move(*claimed.error().follow)}, claimed.error().follow_from);
    // The error is returned even when the other rotation was queued above, so following another
    // remover is not taken for a claim of our own.
    return fail(std::move(claimed.error().error));
  }
  void withdraw(const AccountIdentity& me, const control::AccountRotateWire& record) override {
    const auto account = parts_.account.lock();
    const auto server = parts_.server.lock();
    if (!account || !server || !server->link().base_url()) return;
    AccountBoard board(account);
    RotationClaims(board, *parts_.clock, {}).withdraw(me, record);
  }
  Status record_move(account_move::Move move) override {
    const auto moves = parts_.moves.lock();
    // Unlike the discard and run calls, which are skipped when the recorder is gone, recording
    // fails, so the caller learns that the move was not kept.
    if (!moves) return fail(ErrorKind::Internal, "the account move is not running");
    return moves->record(std::move(move));
  }
  void discard_move(const std::string& to) override {
    if (const auto moves = parts_.moves.lock()) moves->discard(to);
  }
  void run_moves(const std::string& to) override {
    if (const auto moves = parts_.moves.lock()) moves->installed(to);
  }
  void account_changed() override {
    if (const auto changes = parts_.changes.lock()) changes->follow_up();
  }
  std::int64_t roster_version() override {
    const auto server = parts_.server.lock();
    // Zero stands for no server service, so it is not proof that the server holds a roster at that
    // version.
    return server ? server->status().roster_version : 0;
  }

 private:
  const RemovalParts parts_;
};

}  // namespace

std::shared_ptr<device_removal::RemovalHost> make_removal_host(RemovalParts parts) {
  return std::make_shared<ServiceRemovalHost>(std::move(parts));
}

}  // namespace pn::account
