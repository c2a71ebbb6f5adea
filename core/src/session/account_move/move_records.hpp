#pragma once
// The account moves' book as the installs, the registration and the removal
// write and read it, apart from the thread that runs the moves: the
// seed-epoch exchange that installs a rotation is built over it before the
// moves' runner, which delivers through that exchange. A kick is counted
// here; the runner waits for the next one.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "domain/named_mutex.hpp"
#include "platform/clock/clock.hpp"
#include "session/account_move/move_book.hpp"
#include "session/account_move/move_recorder.hpp"

namespace pn::account_move {

// Where this device stands, as the book asks before it writes or drops an
// install's move.
class MoveStanding {
 public:
  virtual ~MoveStanding() = default;
  // The account this device is on now; nothing without an identity.
  virtual std::optional<std::string> account_id() = 0;
  // The accounts the installed rotations moved this device away from.
  virtual std::set<std::string> retired_accounts() = 0;
  // The roster version the account link last learnt (a revocation names it).
  virtual std::int64_t roster_version() = 0;
};

class MoveRecords final : public MoveRecorder {
 public:
  // Reads account_moves.json.
  MoveRecords(std::shared_ptr<Clock> clock, std::filesystem::path data_dir, std::shared_ptr<MoveStanding> standing);
  MoveRecords(const MoveRecords&) = delete;
  MoveRecords& operator=(const MoveRecords&) = delete;

  Status record(Move move) override;
  Status record_install(const AccountIdentity& old, const control::AccountRotateWire& record) override;
  void installed(const std::string& to) override;
  void discard(const std::string& to) override;
  void kick() override;

  MoveFile moves() const;
  // A move still owes this device's registration under `account_id`.
  bool owes_registration(const std::string& account_id) const;
  // Changes the book under its lock and writes it.
  Status change(const std::function<void(MoveFile&)>& edit);
  // The moves the file held mid-install when it was read.
  const std::set<std::string>& loaded_installing() const { return loaded_installing_; }

  // The kicks so far.
  std::uint64_t kicks();
  // Until a kick after `seen`, at most `limit` (none: no limit): whether one came.
  bool wait_kick(std::uint64_t seen, std::optional<std::chrono::milliseconds> limit);

 private:
  const std::shared_ptr<Clock> clock_;
  const std::filesystem::path data_dir_;
  const std::shared_ptr<MoveStanding> standing_;
  mutable Mutex<MoveFile> book_{"account moves lock"};
  std::set<std::string> loaded_installing_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::uint64_t kicks_ = 0;
};

}  // namespace pn::account_move
