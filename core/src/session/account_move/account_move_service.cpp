#include "session/account_move/account_move_service.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/panic.hpp"
#include "identity/keystore/identities.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/thread/os_thread.hpp"
#include "services/account_link/link_service.hpp"

namespace pn::account_move {

namespace {

Move* find(MoveFile& file, const std::string& from, const std::string& to) {
  for (auto& m : file.moves)
    if (m.from == from && m.to == to) return &m;
  return nullptr;
}

}  // namespace

AccountMoveService::AccountMoveService(std::shared_ptr<Clock> clock, std::filesystem::path data_dir,
                                       std::shared_ptr<MoveContext> context)
    : clock_(std::move(clock)), data_dir_(std::move(data_dir)), context_(std::move(context)) {
  *book_.lock() = read_moves(data_dir_);
  for (const auto& m : book_.lock()->moves)
    if (m.installing) loaded_installing_.insert(m.to);
}

void AccountMoveService::start() {
  running_.store(true);
  if (!book_.lock()->moves.empty()) kick();
}

void AccountMoveService::async_stop() {
  running_.store(false);
  std::lock_guard lock(wake_mutex_);
  ++kicks_;
  wake_.notify_all();
}

void AccountMoveService::wait_stopped() {
  std::unique_lock lock(wake_mutex_);
  wake_.wait(lock, [this] { return !thread_live_; });
}

MoveFile AccountMoveService::moves() const { return *book_.lock(); }

bool AccountMoveService::owes_registration(const std::string& account_id) const {
  auto book = book_.lock();
  return std::any_of(book->moves.begin(), book->moves.end(),
                     [&](const Move& m) { return !m.registered && m.to == account_id; });
}

Status AccountMoveService::change(const std::function<void(MoveFile&)>& edit) {
  auto book = book_.lock();
  MoveFile next = *book;
  edit(next);
  if (next == *book) return {};
  if (auto w = write_moves(data_dir_, next); !w) return w;
  *book = std::move(next);
  return {};
}

Status AccountMoveService::record(Move move) {
  move.installing = true;
  return change([&](MoveFile& f) {
    if (Move* held = find(f, move.from, move.to)) {
      *held = std::move(move);
      return;
    }
    f.moves.push_back(std::move(move));
  });
}

Status AccountMoveService::record_install(const AccountIdentity& old, const control::AccountRotateWire& record) {
  auto new_pub = encoding::from_hex_array<32>(record.new_account_pub);
  if (!new_pub) return fail(ErrorKind::Protocol, "account-rotate: malformed newAccountPub");
  const std::string to = key_id_hex(*new_pub);
  const std::string from = key_id_hex(old.account.public_key);
  const std::uint64_t rev = record.new_roster_version.rev;
  const std::int64_t version = context_->roster_version();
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

void AccountMoveService::installed(const std::string& to) {
  if (auto r = change([&](MoveFile& f) {
        for (auto& m : f.moves)
          if (m.to == to) m.installing = false;
      });
      !r)
    log::warn(log_targets::svc_account, {{"error", r.error().display()}}, "account moves: the book was not written");
  kick();
}

void AccountMoveService::discard(const std::string& to) {
  // Only a move whose install never happened: the same record refused when
  // it comes again by another path (stale by then) leaves the move of its
  // first install running, also while that install is still ending.
  if (context_->account_id() == to || context_->retired_accounts().contains(to)) return;
  if (auto r = change([&](MoveFile& f) {
        std::erase_if(f.moves, [&](const Move& m) { return m.to == to && m.installing; });
      });
      !r)
    log::warn(log_targets::svc_account, {{"error", r.error().display()}}, "account moves: the book was not written");
}

void AccountMoveService::kick() {
  if (!running()) return;
  std::lock_guard lock(wake_mutex_);
  ++kicks_;
  wake_.notify_all();
  if (thread_live_) return;
  thread_live_ = true;
  auto thread = spawn_os_thread("pn-account-move", [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->run_thread();
  });
  if (!thread) panic("failed to spawn thread");
  thread->detach();
}

void AccountMoveService::run_thread() {
  std::chrono::seconds backoff = kFirstBackoff;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(wake_mutex_);
      seen = kicks_;
    }
    const MoveFile before = moves();
    const bool left = running() && run_pass();
    // A pass that got anywhere starts the back-off again.
    if (moves() != before) backoff = kFirstBackoff;
    std::unique_lock lock(wake_mutex_);
    // A kick during a pass that left nothing (a new move) runs another.
    if (!running() || (!left && kicks_ == seen)) {
      thread_live_ = false;
      wake_.notify_all();
      return;
    }
    if (!left) continue;
    // A kick (a new move, an install) runs the next pass at once.
    if (kicks_ == seen && !wake_.wait_for(lock, backoff, [&] { return kicks_ != seen; })) {
      backoff = std::min(backoff * 2, deliveries_only_ ? kLongestDeliveryBackoff : kLongestBackoff);
    } else {
      backoff = kFirstBackoff;
    }
  }
}

bool AccountMoveService::run_pass() {
  if (context_->parked()) return false;
  const auto current = context_->account_id();
  if (!current) return false;
  // Moves a crash left mid-install: done when this device holds the key
  // the install gave it (or moved on from it), else the install never
  // happened and there is nothing to do.
  if (!settled_.exchange(true)) {
    const auto retired = context_->retired_accounts();
    (void)change([&](MoveFile& f) {
      std::erase_if(f.moves, [&](Move& m) {
        if (!m.installing || !loaded_installing_.contains(m.to)) return false;
        m.installing = false;
        const bool known = m.to == *current || retired.contains(m.to);
        if (!known)
          log::info(log_targets::svc_account, {{"account_id", m.to}},
                    "account moves: a move to an account this device never reached is dropped");
        return !known;
      });
    });
  }
  bool left = false;
  bool stop = false;
  deliveries_only_ = true;
  const MoveFile pass = moves();
  for (const Move& m : pass.moves) {
    if (m.installing) continue;
    run_move(m, *current, left, stop);
    if (stop) return false;
  }
  (void)change([&](MoveFile& f) { std::erase_if(f.moves, [](const Move& m) { return finished(m); }); });
  return left;
}

void AccountMoveService::run_move(const Move& move, const std::string& current, bool& left, bool& stop) {
  const std::string from = move.from;
  const std::string to = move.to;
  auto mark = [&](const std::function<void(Move&)>& edit) {
    if (auto r = change([&](MoveFile& f) {
          if (Move* m = find(f, from, to)) edit(*m);
        });
        !r)
      log::warn(log_targets::svc_account, {{"error", r.error().display()}}, "account moves: the book was not written");
  };
  const auto log_retry = [&](std::string_view step) {
    log::info(log_targets::svc_account, {{"account_id", to}, {"step", std::string(step)}},
              "account moves: a step did not go through; it is tried again");
  };
  // The server steps in their order: each waits for the one before it. The
  // old account's escrow leads to the new seed before anything can make
  // that account unreachable for this device (its release, the registration
  // elsewhere).
  bool server_done = [&] {
    if (move.claim) {
      if (context_->publish_claim(from, *move.claim) == Step::Retry) {
        log_retry("claim");
        return false;
      }
      mark([](Move& m) { m.claim.reset(); });
    }
    if (move.escrow_from) {
      if (context_->repoint_escrow(from) == Step::Retry) {
        log_retry("old escrow");
        return false;
      }
      mark([](Move& m) { m.escrow_from = false; });
    }
    if (move.revoke_removed) {
      if (context_->send_revocation(*move.revoke_removed) == Step::Retry) {
        log_retry("revoke removed");
        return false;
      }
      mark([](Move& m) { m.revoke_removed.reset(); });
    }
    if (!move.registered) {
      // A newer move registers the device; this one's account is behind it.
      if (to != current) {
        mark([](Move& m) {
          m.registered = true;
          m.escrow_to = false;
        });
        return true;
      }
      Step r = context_->register_device();
      if (r == Step::Conflict) {
        // The server keeps a device id in one account at a time: each
        // account this device left lets it go, oldest first.
        const MoveFile held = moves();
        for (const Move& other : held.moves) {
          if (other.released) continue;
          if (context_->send_revocation(other.release) == Step::Retry) {
        log_retry("release");
        return false;
      }
          (void)change([&](MoveFile& file) {
            if (Move* m = find(file, other.from, other.to)) m->released = true;
          });
        }
        r = context_->register_device();
      }
      if (r == Step::Refused) {
        stop = true;
        log::warn(log_targets::svc_account, {{"account_id", to}},
                  "account moves: the server refuses this device under the new account");
        return false;
      }
      if (r != Step::Done) {
        log_retry("register");
        return false;
      }
      mark([](Move& m) { m.registered = true; });
      context_->registered();
    }
    if (move.escrow_to && to == current) {
      if (context_->write_escrow() == Step::Retry) {
        log_retry("new escrow");
        return false;
      }
    }
    mark([](Move& m) { m.escrow_to = false; });
    return true;
  }();
  if (!server_done) {
    left = true;
    deliveries_only_ = false;
  }
  if (stop) return;

  // The record to every kept sibling, whatever the server does: over any
  // path to it, until the sibling is known to hold it.
  std::vector<std::string> delivered;
  std::optional<std::set<std::string>> on_server;
  for (const auto& device : move.deliver) {
    auto theirs = context_->deliver(device);
    if (theirs && *theirs >= move.rev) {
      delivered.push_back(device);
      continue;
    }
    if (!theirs)
      log::debug(log_targets::svc_account, {{"peer", device.substr(0, 16)}, {"error", theirs.error().display()}},
                 "account moves: the rotation did not reach a kept sibling yet");
    // A sibling registered under the new key has installed it.
    if (!on_server && server_done && to == current) {
      auto devices = context_->server_devices();
      on_server = devices ? std::move(*devices) : std::set<std::string>{};
    }
    if (on_server && on_server->contains(device)) delivered.push_back(device);
  }
  if (!delivered.empty())
    mark([&](Move& m) {
      std::erase_if(m.deliver, [&](const std::string& d) {
        return std::find(delivered.begin(), delivered.end(), d) != delivered.end();
      });
    });
  if (delivered.size() < move.deliver.size()) left = true;
}

}  // namespace pn::account_move
