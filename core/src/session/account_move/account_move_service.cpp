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

AccountMoveService::AccountMoveService(std::shared_ptr<MoveRecords> book, std::shared_ptr<MoveContext> context)
    : book_(std::move(book)), context_(std::move(context)) {}

AccountMoveService::AccountMoveService(std::shared_ptr<Clock> clock, std::filesystem::path data_dir,
                                       std::shared_ptr<MoveContext> context)
    : AccountMoveService(std::make_shared<MoveRecords>(std::move(clock), std::move(data_dir), context), context) {}

// The book counts kicks whether or not the thread runs: it is built before
// this runner, so the thread lives from the start to the stop and waits for
// the next kick once nothing is left.
void AccountMoveService::start() {
  running_.store(true);
  {
    std::lock_guard lock(live_mutex_);
    if (thread_live_) return;
    thread_live_ = true;
  }
  auto thread = spawn_os_thread("pn-account-move", [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->run_thread();
  });
  if (!thread) panic("failed to spawn thread");
  thread->detach();
}

void AccountMoveService::async_stop() {
  running_.store(false);
  book_->kick();
}

void AccountMoveService::wait_stopped() {
  std::unique_lock lock(live_mutex_);
  live_.wait(lock, [this] { return !thread_live_; });
}

Status AccountMoveService::record(Move move) { return book_->record(std::move(move)); }

Status AccountMoveService::record_install(const AccountIdentity& old, const control::AccountRotateWire& record) {
  return book_->record_install(old, record);
}

void AccountMoveService::installed(const std::string& to) { book_->installed(to); }

void AccountMoveService::discard(const std::string& to) { book_->discard(to); }

void AccountMoveService::kick() { book_->kick(); }

MoveFile AccountMoveService::moves() const { return book_->moves(); }

bool AccountMoveService::owes_registration(const std::string& account_id) const {
  return book_->owes_registration(account_id);
}

void AccountMoveService::run_thread() {
  std::chrono::seconds backoff = kFirstBackoff;
  for (;;) {
    const std::uint64_t seen = book_->kicks();
    const MoveFile before = moves();
    // An empty book has no step to run: the pass waits for a move.
    const bool left = running() && !before.moves.empty() && run_pass();
    // A pass that got anywhere starts the back-off again.
    if (moves() != before) backoff = kFirstBackoff;
    if (!running()) break;
    if (!left) {
      // Nothing left: the next kick (a new move, an install, the stop) runs
      // the next pass; one during this pass runs it at once.
      (void)book_->wait_kick(seen, std::nullopt);
      backoff = kFirstBackoff;
      continue;
    }
    // A kick (a new move, an install) runs the next pass at once.
    if (!book_->wait_kick(seen, backoff)) {
      backoff = std::min(backoff * 2, deliveries_only_ ? kLongestDeliveryBackoff : kLongestBackoff);
    } else {
      backoff = kFirstBackoff;
    }
  }
  std::lock_guard lock(live_mutex_);
  thread_live_ = false;
  live_.notify_all();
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
    (void)book_->change([&](MoveFile& f) {
      std::erase_if(f.moves, [&](Move& m) {
        if (!m.installing || !book_->loaded_installing().contains(m.to)) return false;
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
  (void)book_->change([&](MoveFile& f) { std::erase_if(f.moves, [](const Move& m) { return finished(m); }); });
  return left;
}

void AccountMoveService::run_move(const Move& move, const std::string& current, bool& left, bool& stop) {
  const std::string from = move.from;
  const std::string to = move.to;
  auto mark = [&](const std::function<void(Move&)>& edit) {
    if (auto r = book_->change([&](MoveFile& f) {
          if (Move* m = find_move(f, from, to)) edit(*m);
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
          (void)book_->change([&](MoveFile& file) {
            if (Move* m = find_move(file, other.from, other.to)) m->released = true;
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
