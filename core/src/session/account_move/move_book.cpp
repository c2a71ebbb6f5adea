/*
 * Keeps the list of unfinished moves in memory and on disk, and lets a worker sleep until there is
 * something to do. Edits to the list go through one function that writes the file before the
 * memory follows, so the two agree after a failed write. A move is entered as installing, then
 * either released to run by the end of its install or dropped when that install failed. Kicks are
 * counted under a mutex of their own, apart from the book's lock.
 */
#include "session/account_move/move_book.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/record/record.hpp"
#include "domain/record/store_file.hpp"
#include "identity/keystore/identities.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/fs/private_file.hpp"
#include "services/account_link/link_service.hpp"
#include "session/account_move/move_records.hpp"

namespace pn::account_move {

MoveFile read_moves(const std::filesystem::path& data_dir) {
  return record::load_store_file<MoveFile>(data_dir / std::string(kMovesFile)).value;
}

Status write_moves(const std::filesystem::path& data_dir, const MoveFile& file) {
  if (file.moves.empty()) {
    if (auto ec = fs_util::remove_file(data_dir / std::string(kMovesFile)))
      return fail(ErrorKind::Io, "remove account moves: {}", ec.message());
    return {};
  }
  const std::string text = record::write(file);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return fs::write_atomic(data_dir, kMovesFile, std::span<const std::uint8_t>(bytes, text.size()));
}

// `released` and `installing` do not count: the release is sent only when the server asks for it.
// A new move is never finished, since it starts unregistered with `escrow_to` set.
bool finished(const Move& m) {
  return !m.revoke_removed && !m.claim && !m.escrow_from && m.registered && !m.escrow_to && m.deliver.empty();
}

// The pointer leads into the vector, so it is good only until a move is added or erased.
Move* find_move(MoveFile& file, const std::string& from, const std::string& to) {
  for (auto& m : file.moves)
    if (m.from == from && m.to == to) return &m;
  return nullptr;
}

// Moves found mid-install are remembered by their target, which tells what an earlier run left
// behind from an install that begins in this one.
MoveRecords::MoveRecords(std::shared_ptr<Clock> clock, std::filesystem::path data_dir,
                         std::shared_ptr<MoveStanding> standing)
    : clock_(std::move(clock)), data_dir_(std::move(data_dir)), standing_(std::move(standing)) {
  *book_.lock() = read_moves(data_dir_);
  for (const auto& m : book_.lock()->moves)
    if (m.installing) loaded_installing_.insert(m.to);
}

MoveFile MoveRecords::moves() const { return *book_.lock(); }

bool MoveRecords::owes_registration(const std::string& account_id) const {
  auto book = book_.lock();
  return std::any_of(book->moves.begin(), book->moves.end(),
                     [&](const Move& m) { return !m.registered && m.to == account_id; });
}

// The book stays locked through the write, so two edits cannot overwrite each other. The edit
// works on a copy: if the write fails, the copy is dropped and the old list stands, and if nothing
// changed, the disk is not touched. `edit` should use only the file it is given, as the book is
// held meanwhile.
Status MoveRecords::change(const std::function<void(MoveFile&)>& edit) {
  auto book = book_.lock();
  MoveFile next = *book;
  edit(next);
  if (next == *book) return {};
  if (auto w = write_moves(data_dir_, next); !w) return w;
  *book = std::move(next);
  return {};
}

// The flag is set whatever the caller passed. Recording the same pair of accounts again replaces
// the entry, so the book holds no duplicate and the newer revocations win.
Status MoveRecords::record(Move move) {
  move.installing = true;
  return change([&](MoveFile& f) {
    if (Move* held = find_move(f, move.from, move.to)) {
      *held = std::move(move);
      return;
    }
    f.moves.push_back(std::move(move));
  });
}

// For a rotation received from elsewhere: `old` must still carry the retired account's seed, which
// signs the release. A malformed key fails before the book is touched. The new move keeps its
// defaults, so it owes a registration and the new escrow but no removal, claim or delivery.
Status MoveRecords::record_install(const AccountIdentity& old, const control::AccountRotateWire& record) {
  auto new_pub = encoding::from_hex_array<32>(record.new_account_pub);
  if (!new_pub) return fail(ErrorKind::Protocol, "account-rotate: malformed newAccountPub");
  const std::string to = key_id_hex(*new_pub);
  const std::string from = key_id_hex(old.account.public_key);
  const std::uint64_t rev = record.new_roster_version.rev;
  const std::int64_t version = standing_->roster_version();
  const std::int64_t now_s = clock_->unix_now_ms() / 1000;
  return change([&](MoveFile& f) {
    // The removal's own move, recorded before its install.
    for (const auto& m : f.moves)
      if (m.to == to) return;
    // One per record: a device behind by two rotations owes the server its
    // release from where it was registered and its registration under the
    // newest key (the move to a key since moved on from registers nothing).
    Move m;
    m.from = from;
    m.to = to;
    m.rev = rev;
    m.release = account_link::service::revocation(from, old.device_id, now_s, version, old.account.seed.span());
    f.moves.push_back(std::move(m));
  });
}

// The kick comes also after a failed write; the move then still counts as installing, in memory
// and on disk.
void MoveRecords::installed(const std::string& to) {
  if (auto r = change([&](MoveFile& f) {
        for (auto& m : f.moves)
          if (m.to == to) m.installing = false;
      });
      !r)
    log::warn(log_targets::svc_account, {{"error", r.error().display()}}, "account moves: the book was not written");
  kick();
}

void MoveRecords::discard(const std::string& to) {
  // Only a move whose install never happened: the same record refused when
  // it comes again by another path (stale by then) leaves the move of its
  // first install running, also while that install is still ending.
  if (standing_->account_id() == to || standing_->retired_accounts().contains(to)) return;
  if (auto r = change([&](MoveFile& f) {
        // The flag is checked too, so a move whose install has ended stays in the book.
        std::erase_if(f.moves, [&](const Move& m) { return m.to == to && m.installing; });
      });
      !r)
    log::warn(log_targets::svc_account, {{"error", r.error().display()}}, "account moves: the book was not written");
}

// A count, not a flag, so that no kick is lost between passes: a worker that read 3 before its
// pass and was kicked during it finds 4, and `wait_kick(3)` returns at once.
void MoveRecords::kick() {
  std::lock_guard lock(wake_mutex_);
  ++kicks_;
  wake_.notify_all();
}

std::uint64_t MoveRecords::kicks() {
  std::lock_guard lock(wake_mutex_);
  return kicks_;
}

// False means the limit ran out with no kick since `seen`. Several kicks during one pass wake the
// caller once, and without a limit only a kick ends the wait.
bool MoveRecords::wait_kick(std::uint64_t seen, std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(wake_mutex_);
  if (!limit) {
    wake_.wait(lock, [&] { return kicks_ != seen; });
    return true;
  }
  return wake_.wait_for(lock, *limit, [&] { return kicks_ != seen; });
}

}  // namespace pn::account_move
