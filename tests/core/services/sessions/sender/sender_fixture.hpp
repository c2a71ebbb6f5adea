/*
 * Lets a test drive a sender session without a network or real waiting. The session reports to a
 * listener that turns callbacks into strings, sleeps on a clock the test advances, talks over an
 * in-memory pipe to a coroutine playing the receiver, and gets its data endpoints from a rung the
 * test has filled. Runtime threads and the test thread meet in these objects, so gathered state
 * sits behind a mutex and is handed out as a copy. A timed test stays repeatable in this order:
 * wait until the expected deadline is registered, change the scripted state, then advance the
 * clock.
 */
#pragma once
// Pieces the sender-session tests share: a listener that records what it
// hears, a clock whose sleepers' deadlines a test can wait for, a control
// peer that answers progress queries from a committed-position source, and
// data endpoints and rungs scripted in memory.

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>

#include "domain/crypto/encoding.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/sessions/sender/data_supervisor.hpp"
#include "services/sessions/sender/session.hpp"
#include "support/control_pipe.hpp"

namespace pn::test::sender {

namespace asio = boost::asio;

// Each recorded callback becomes one string that starts with a fixed word, so tests can match by
// prefix. Sent bytes and guided steps leave no entry, so their absence from the list proves
// nothing.
class RecordingSink final : public TransferEventListener {
 public:
  void on_progress(TransferProgress p) override { add(fmt::format("progress {} {}", p.committed_blocks, p.committed_offset)); }
  void on_path_dropped(std::string, std::string) override { add("dropped"); }
  void on_path_restored(std::string, std::string, std::uint64_t at) override { add(fmt::format("restored {}", at)); }
  void on_bytes_sent(std::string, std::string, std::uint64_t) override {}
  void on_file_completed(std::string, std::string fid) override { add("completed " + fid); }
  void on_session_failed(std::string, PnError e) override { add("failed " + e.message()); }
  void on_transfer_blocked(std::string, std::string reason, bool peer) override {
    add(fmt::format("blocked {} {}", reason, peer ? "peer" : "this-device"));
  }
  void on_transfer_resumed(std::string, std::uint64_t at) override { add(fmt::format("resumed {}", at)); }
  void on_guided_step(std::string, GuidedStep) override {}
  void on_transfer_cancelled(std::string, bool by_peer) override { add(by_peer ? "cancelled by peer" : "cancelled here"); }

  std::vector<std::string> events() {
    std::lock_guard l(m_);
    return events_;
  }
  // `rfind(prefix, 0)` can match only at position 0, which makes this a starts-with test. "failed"
  // therefore counts failures of any text, and "resumed 1" would also count "resumed 16".
  std::size_t count_of(const std::string& prefix) {
    std::lock_guard l(m_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  void add(std::string e) {
    std::lock_guard l(m_);
    events_.push_back(std::move(e));
  }
  std::mutex m_;
  std::vector<std::string> events_;
};

// A ManualClock that remembers the deadline of every sleeper still waiting.
class TrackingClock final : public Clock {
 public:
  std::int64_t monotonic_ms() const override { return inner_.monotonic_ms(); }
  std::int64_t unix_now_ms() const override { return inner_.unix_now_ms(); }
  asio::awaitable<bool> sleep_until(std::int64_t deadline) override {
    {
      std::lock_guard l(m_);
      // Registered before the inner sleep begins, and the lock is dropped before the `co_await`: a
      // mutex held across a suspension would block `wait_for_deadline` and other sleepers.
      deadlines_.insert(deadline);
    }
    changed_.notify_all();
    const bool done = co_await inner_.sleep_until(deadline);
    {
      std::lock_guard l(m_);
      // Erasing through an iterator removes one entry. Erasing by value would drop every sleeper
      // with the same deadline, and the second of two sleepers at 1000 would then find nothing to
      // erase.
      deadlines_.erase(deadlines_.find(deadline));
    }
    co_return done;
  }
  void sleep_blocking_until(std::int64_t d) override { inner_.sleep_blocking_until(d); }
  // Waits (at most `limit` of real time) for a sleeper whose deadline is `at`.
  bool wait_for_deadline(std::int64_t at, std::chrono::milliseconds limit = std::chrono::seconds{20}) {
    std::unique_lock l(m_);
    return changed_.wait_for(l, limit, [&] { return deadlines_.count(at) > 0; });
  }
  // An entry leaves `deadlines_` only when its woken coroutine runs again, so a deadline just
  // passed can still be seen for a moment after this returns.
  void advance(std::chrono::milliseconds d) { inner_.advance(d); }

 private:
  ManualClock inner_;
  std::mutex m_;
  std::condition_variable changed_;
  std::multiset<std::int64_t> deadlines_;
};

// One answer to a progress query; the default means nothing committed. For a 50-byte file in
// 16-byte blocks, four blocks taken give offset min(50, 64) = 50 and blocks 4, while `sealed`
// counts the bytes of the frames as uploaded.
struct Committed {
  std::uint64_t offset = 0;
  std::uint64_t sealed = 0;
  std::uint64_t blocks = 0;
  bool verified = false;
};

// The receiving side's control half: answers each progress-query with the
// position `position(file id)` gives, then file-verified once it says so;
// records the other kinds it receives, in order.
class ControlPeer {
 public:
  using Position = std::function<Committed(const std::string& session_id, const std::string& file_id)>;
  ControlPeer(std::shared_ptr<ControlPipeEnd> end, Position position) : end_(std::move(end)), position_(std::move(position)) {}

  // The loop gets its own copies of the pipe end, the position source and the log, so it does not
  // need this object to stay alive. `position` runs on a runtime thread with no lock held here, so
  // it must guard whatever it reads.
  void start(asio::any_io_executor ex) { asio::co_spawn(ex, run(end_, position_, log_), asio::detached); }
  std::vector<std::string> kinds() {
    std::lock_guard l(log_->m);
    return log_->kinds;
  }
  // Compares whole names, unlike `RecordingSink::count_of`: "pause" does not count "paused".
  std::size_t count(const std::string& kind) {
    std::lock_guard l(log_->m);
    return std::count(log_->kinds.begin(), log_->kinds.end(), kind);
  }
  std::vector<std::string> paused_reasons() {
    std::lock_guard l(log_->m);
    return log_->reasons;
  }
  const std::shared_ptr<ControlPipeEnd>& end() const { return end_; }
  // A receiver too busy to answer: answers wait until `answer_held`, which
  // sends them in order and answers at once again.
  void hold_answers() {
    std::lock_guard l(log_->m);
    log_->holding = true;
  }
  void answer_held(asio::any_io_executor ex) {
    std::vector<ControlMessage> held;
    {
      std::lock_guard l(log_->m);
      log_->holding = false;
      // Taken under the same lock that ends the holding, so no reply can be added to a list that
      // has already been handed over.
      held.swap(log_->held);
    }
    asio::co_spawn(ex, send_all(end_, std::move(held)), asio::detached);
  }

 private:
  struct Log {
    std::mutex m;
    std::vector<std::string> kinds;
    std::vector<std::string> reasons;
    bool holding = false;
    std::vector<ControlMessage> held;
  };
  // Takes the messages by value because the detached coroutine outlives the caller's frame; the
  // first failed send drops the rest.
  static asio::awaitable<void> send_all(std::shared_ptr<ControlPipeEnd> end, std::vector<ControlMessage> messages) {
    for (const auto& m : messages)
      if (!co_await end->send(m)) co_return;
  }
  // Sent now, or kept while the answers are held.
  static asio::awaitable<bool> reply(std::shared_ptr<ControlPipeEnd> end, Log& log, ControlMessage m) {
    {
      std::lock_guard l(log.m);
      if (log.holding) {
        log.held.push_back(std::move(m));
        // A held answer counts as sent, so `run` keeps reading and logging while the receiver
        // seems busy.
        co_return true;
      }
    }
    co_return static_cast<bool>(co_await end->send(m));
  }
  static asio::awaitable<void> run(std::shared_ptr<ControlPipeEnd> end, Position position, std::shared_ptr<Log> log) {
    // The bound keeps a runaway sender from holding the loop for good; normally it ends when
    // `recv` fails after the pipe is closed.
    for (int i = 0; i < 100'000; ++i) {
      auto got = co_await end->recv();
      if (!got) co_return;
      {
        std::lock_guard l(log->m);
        // Logged before the query check, so progress queries appear in `kinds()` too.
        log->kinds.emplace_back(got->kind_name());
        if (const auto* p = got->get_if<control::Paused>()) log->reasons.push_back(p->reason);
      }
      const auto* q = got->get_if<control::ProgressQuery>();
      if (!q) continue;
      // Asked once per query, so the progress and the file-verified that may follow it describe
      // the same moment.
      const Committed c = position(q->session_id, q->file_id);
      ControlMessage progress(control::Progress{q->session_id, q->file_id, c.offset, c.sealed, c.blocks});
      if (!co_await reply(end, *log, std::move(progress))) co_return;
      if (c.verified) {
        ControlMessage verified(control::FileVerified{q->session_id, q->file_id});
        if (!co_await reply(end, *log, std::move(verified))) co_return;
      }
    }
  }
  std::shared_ptr<ControlPipeEnd> end_;
  Position position_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// With seed 1 the bytes begin 7, 138, 13. The `i >> 8` term shifts each run of 256, so byte 256 is
// 8 and not 7 again; the whole repeats only after 65536 bytes, which makes 1 MiB blocks equal to
// each other.
inline std::string pattern(std::size_t n, std::uint8_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

// A rung whose opens are scripted: each open takes the next answer (an
// endpoint, or a failure once they run out), and its times are recorded.
class ScriptedRung final : public sessions::DataRung {
 public:
  // Keeps a reference to the clock, which must outlive the rung.
  ScriptedRung(std::uint8_t cls, Clock& clock, bool without_change = true)
      : cls_(cls), clock_(clock), without_change_(without_change) {}
  std::uint8_t lane_class() const override { return cls_; }
  bool opens_without_device_change() const override { return without_change_; }
  asio::awaitable<DataResult<std::shared_ptr<DataEndpoint>>> open() override {
    std::shared_ptr<DataEndpoint> next;
    {
      std::lock_guard l(m_);
      // Noted before the outcome is known, so `opened_at()` lists failed attempts as well.
      opened_at_.push_back(clock_.monotonic_ms());
      if (!answers_.empty()) {
        next = answers_.front();
        answers_.erase(answers_.begin());
      }
    }
    if (!next) co_return std::unexpected(DataEndpointError::transport("rung is down"));
    co_return next;
  }
  void push(std::shared_ptr<DataEndpoint> e) {
    std::lock_guard l(m_);
    answers_.push_back(std::move(e));
  }
  std::vector<std::int64_t> opened_at() {
    std::lock_guard l(m_);
    return opened_at_;
  }

 private:
  std::uint8_t cls_;
  Clock& clock_;
  bool without_change_;
  std::mutex m_;
  std::vector<std::shared_ptr<DataEndpoint>> answers_;
  std::vector<std::int64_t> opened_at_;
};

}  // namespace pn::test::sender
