#pragma once
// The account move: the server steps and deliveries a rotation leaves this
// device, run on a thread of its own from the moment the rotation is
// recorded (and at every start while any is left) until each is done,
// backing off between passes. No single server error or crash leaves the
// account stranded: each step resumes where it stopped.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/clock/clock.hpp"
#include "session/account_move/context.hpp"
#include "session/account_move/move_book.hpp"
#include "session/account_move/move_recorder.hpp"
#include "session/account_move/move_records.hpp"

namespace pn::account_move {

inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kLongestBackoff{30};
// Once only siblings that have not been met are left: they also find the
// rotation on the account server, so it is offered to them less often.
inline constexpr std::chrono::seconds kLongestDeliveryBackoff{300};

class AccountMoveService final : public MoveRecorder, public std::enable_shared_from_this<AccountMoveService> {
 public:
  // Over the book the open built before the seed-epoch exchange.
  AccountMoveService(std::shared_ptr<MoveRecords> book, std::shared_ptr<MoveContext> context);
  // Over a book of its own, read from `data_dir`.
  AccountMoveService(std::shared_ptr<Clock> clock, std::filesystem::path data_dir, std::shared_ptr<MoveContext> context);
  AccountMoveService(const AccountMoveService&) = delete;
  AccountMoveService& operator=(const AccountMoveService&) = delete;

  // Its thread runs what a previous run left, then each kick's pass.
  void start();
  // The thread ends at its next step; what is left stays in the book.
  void async_stop();
  void wait_stopped();

  // The book's.
  Status record(Move move) override;
  Status record_install(const AccountIdentity& old, const control::AccountRotateWire& record) override;
  void installed(const std::string& to) override;
  void discard(const std::string& to) override;
  void kick() override;

  // One pass over every move, each step once: whether anything is left.
  // Blocks on the server and the siblings.
  bool run_pass();
  MoveFile moves() const;
  // A move still owes this device's registration under `account_id`.
  bool owes_registration(const std::string& account_id) const;

 private:
  // One move's steps: `left` when any is left, `stop` when none can be done any more.
  void run_move(const Move& move, const std::string& current, bool& left, bool& stop);
  void run_thread();
  bool running() const { return running_.load(); }

  const std::shared_ptr<MoveRecords> book_;
  const std::shared_ptr<MoveContext> context_;
  std::atomic<bool> running_{false};
  // The first pass settles the moves a crash left mid-install (those the
  // book held so when it was read).
  std::atomic<bool> settled_{false};
  // The last pass left deliveries only.
  std::atomic<bool> deliveries_only_{false};
  // The thread's life.
  std::mutex live_mutex_;
  std::condition_variable live_;
  bool thread_live_ = false;
};

}  // namespace pn::account_move
