/*
 * Drives one ceremony from its first message to its outcome. A detached reader moves received
 * lines into a shared inbox; the pump takes them one at a time, hands them to the engine, sends
 * the answers and checks whether the engine has finished. While nothing arrives it wakes in slices
 * to look at the stop flag, the engine's state and the deadlines. Confirm and cancel use the same
 * engine from outside, so each step locks it briefly and no lock is held across a co_await.
 */
#include "services/pairing/live/pump.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <variant>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/detached.hpp"
#include "platform/async_runtime/notify.hpp"
#include "services/pairing/pairing_service.hpp"

namespace pn::pairing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Bounds roughly how long a set stop flag or a passed deadline goes unnoticed on a quiet wire.
constexpr auto kSlice = 150ms;

// Picks the largest unit that divides evenly: 600000 gives "10m", 90000 gives "90s" and 1500 gives
// "1500ms".
std::string duration_text(std::int64_t ms) {
  if (ms % 60'000 == 0) return fmt::format("{}m", ms / 60'000);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

enum class Check : std::uint8_t { GoOn, Ended };

// What the wire's reader task received and the pump has not taken yet. The
// reader owns the receives, so waiting for a time slice never drops a line
// that was already read.
struct Inbox {
  std::mutex mutex;
  std::deque<PairingResult<NearbyPairingMessage>> queue;
  async_runtime::Notify arrived;

  std::optional<PairingResult<NearbyPairingMessage>> take() {
    std::lock_guard l(mutex);
    if (queue.empty()) return std::nullopt;
    auto item = std::move(queue.front());
    queue.pop_front();
    return item;
  }
};

// Both pointers are taken by value, so the wire and the inbox outlive a pump that returns first.
asio::awaitable<bool> read_into(std::shared_ptr<PairingWire> wire, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto got = co_await wire->recv();
    const bool ended = !got;
    {
      std::lock_guard l(inbox->mutex);
      inbox->queue.push_back(std::move(got));
    }
    // The failed receive is queued too, before the task ends; that is how the pump learns that the
    // wire is gone.
    inbox->arrived.notify_all();
    if (ended) co_return true;
  }
}

// Stops the reader task whichever way the pump ends.
struct ReaderStop {
  std::shared_ptr<async_runtime::DetachedOp> op;
  ~ReaderStop() {
    if (op) op->cancel();
  }
};

// The finish check: a completed record is committed (again: the commit is
// idempotent) and ends the pump with the peer; a terminal engine without
// one ends it with nothing.
Check finish_check(PairingService& svc, const PumpInputs& in, std::optional<std::string>& peer) {
  std::optional<PairingRecord> record;
  bool quick = false;
  {
    auto e = in.engine->lock();
    quick = e->mode() == PairingMode::QuickSend;
    // Asked before terminal(), so an engine that is both completed and terminal still commits its
    // record.
    if (e->completed_record()) {
      record = e->completed_record();
    } else {
      return e->terminal() ? Check::Ended : Check::GoOn;
    }
  }
  peer = commit_or_claim(svc, quick, in.pairing_id, in.peer_addr, *record);
  return Check::Ended;
}

// The words of a quick-send ceremony go to the quick-share listener.
void pass_quick_words(PairingService& svc, const std::string& pairing_id, Mutex<PairingEngine>& engine) {
  std::vector<std::string> words;
  {
    auto e = engine.lock();
    if (e->mode() != PairingMode::QuickSend) return;
    words = e->take_quick_words();
  }
  // This runs after each handled message other than an abort, including those for which the engine
  // has no words.
  if (words.empty()) return;
  if (auto hooks = svc.quick_share_hooks()) hooks->sas_ready(pairing_id, std::move(words));
}

}  // namespace

// A quick-send ceremony's record becomes a quick-share session, never a
// stored pairing.
std::optional<std::string> commit_or_claim(PairingService& svc, bool quick, const std::string& pairing_id,
                                           const std::optional<boost::asio::ip::tcp::endpoint>& addr,
                                           const PairingRecord& record) {
  if (!quick) return svc.commit_verified_record(pairing_id, addr, record);
  auto hooks = svc.quick_share_hooks();
  // Without hooks the record is refused; it must not fall back to a stored pairing.
  if (!hooks) return std::nullopt;
  auto claimed = hooks->claim_session(pairing_id, addr, record);
  if (!claimed) {
    // A refusal is only logged here. The finish check still ends the pump, with no peer.
    log::warn("pn::svc::quick_share", "completion refused: {}", claimed.error().to_pn_error().display());
    return std::nullopt;
  }
  return *claimed;
}

void fail_engine(Mutex<PairingEngine>& engine, const PairingError& error) { engine.lock()->fail(error); }

asio::awaitable<PumpOutcome> run_pump(std::shared_ptr<PairingService> service, PumpInputs in) {
  using namespace asio::experimental::awaitable_operators;
  {
    // The engine keeps this hook, so a strong pointer in it would keep the service alive as long
    // as the engine.
    std::weak_ptr<PairingService> weak = service;
    auto e = in.engine->lock();
    const bool quick = e->mode() == PairingMode::QuickSend;
    e->set_record_hook([weak, quick, id = in.pairing_id, addr = in.peer_addr](const PairingRecord& record) {
      if (auto svc = weak.lock()) (void)commit_or_claim(*svc, quick, id, addr, record);
    });
  }
  Clock& clock = *service->clock();
  // The error exits of the loop go through here, so the engine has failed before the caller sees
  // the error.
  auto failed = [&](const PairingError& error) -> PumpOutcome {
    fail_engine(*in.engine, error);
    return std::unexpected(error.to_pn_error());
  };

  auto inbox = std::make_shared<Inbox>();
  const auto executor = co_await asio::this_coro::executor;
  ReaderStop reader{async_runtime::spawn_detached(executor, read_into(in.wire, inbox), [](bool) {})};

  // A hello that was read before the pump started takes the same path as later messages. Without
  // one, the loop goes straight to the finish check and the wait.
  std::optional<NearbyPairingMessage> next = std::move(in.first);
  std::optional<std::int64_t> line_deadline;
  std::optional<std::int64_t> compare_deadline;
  std::optional<std::int64_t> unanswered_deadline;
  std::optional<std::string> peer;
  for (;;) {
    if (next) {
      // Each message restarts the silence limit. The compare deadlines are left alone, so a
      // talkative peer cannot stretch the comparison.
      line_deadline.reset();
      NearbyPairingMessage message = std::move(*next);
      next.reset();
      if (const auto* abort = std::get_if<NearbyPairAbort>(&message)) {
        bool report = false;
        PairingMode mode;
        {
          // Read before handle(), which may end the engine; an abort that reaches an already
          // terminal engine is not reported again.
          auto e = in.engine->lock();
          report = !e->terminal();
          mode = e->mode();
          (void)e->handle(message);
        }
        if (report && mode != PairingMode::QuickSend) {
          if (auto l = service->listener_or_null()) l->on_failed(in.pairing_id, peer_abort_error(abort->reason).to_pn_error());
        }
        (void)finish_check(*service, in, peer);
        // An abort is an outcome, not an error; the peer is set only if a record was complete and
        // accepted.
        co_return peer;
      }
      // The lambda confines the engine lock to handle(), so it is released before the sends
      // suspend.
      PairingResult<Outputs> outputs = [&] { return in.engine->lock()->handle(message); }();
      if (!outputs) co_return failed(outputs.error());
      pass_quick_words(*service, in.pairing_id, *in.engine);
      for (auto& out : *outputs) {
        auto sent = co_await in.wire->send(std::move(out));
        if (!sent) co_return failed(sent.error());
      }
    }
    if (finish_check(*service, in, peer) == Check::Ended) co_return peer;

    // Wait for the next message in slices, looking at the stop flag and the
    // deadlines between them.
    while (!next) {
      // A stop is no error, and a record completed in the meantime still yields its peer.
      if (in.stop->load()) {
        (void)finish_check(*service, in, peer);
        co_return peer;
      }
      // Armed before the inbox is checked, so a line queued between the check and the wait still
      // wakes the pump.
      const auto ticket = inbox->arrived.arm();
      auto item = inbox->take();
      if (!item) {
        (void)co_await (inbox->arrived.wait(ticket) || clock.sleep_for(kSlice));
        // Either the notice or the slice may have ended the wait, so the inbox itself decides.
        item = inbox->take();
      }
      if (item) {
        auto& received = *item;
        if (!received) {
          // A wire that ends after the engine is done is a normal close; before that it fails the
          // ceremony.
          bool terminal = in.engine->lock()->terminal();
          if (terminal) {
            log::debug(log_targets::svc_pairing,
                       {{"err", received.error().display()}, {"pairing_id", in.pairing_id.substr(0, 8)}},
                       "pairing wire ended on an already-terminal engine");
            (void)finish_check(*service, in, peer);
            co_return peer;
          }
          co_return failed(received.error());
        }
        next = std::move(*received);
        break;
      }
      EngineState state;
      {
        auto e = in.engine->lock();
        // Any terminal engine, failed or cancelled ones included, is treated as Verified to share
        // the exit below, where the finish check finds out whether a record exists.
        state = e->terminal() ? EngineState::Verified : e->state();
      }
      if (state == EngineState::Verified) {
        (void)finish_check(*service, in, peer);
        co_return peer;
      }
      const std::int64_t now = clock.monotonic_ms();
      if (state == EngineState::SasShown) {
        // Silence is expected while people compare words, so the line limit is off and starts
        // afresh once this state is left.
        line_deadline.reset();
        // Set once, on the first slice that sees the words, so later slices do not push the limit
        // back.
        if (!compare_deadline) compare_deadline = now + kCompareLimitMs;
        if (!unanswered_deadline) unanswered_deadline = now + kUnansweredCompareLimitMs;
        // A peer that opened the ceremony cannot park it on this user's
        // words for the whole compare limit.
        const bool unanswered = in.inbound && !in.engine->lock()->locally_confirmed() && now >= *unanswered_deadline;
        if (unanswered || now >= *compare_deadline) {
          log::warn(log_targets::svc_pairing, {{"pairing_id", in.pairing_id.substr(0, 8)}},
                    "ending a pairing whose words were not compared in time");
          if (in.wire) in.wire->detached_sender()->send(NearbyPairAbort{1, in.pairing_id, "timeout"});
          co_return failed(PairingError::transport(fmt::format(
              "nearby pairing: the words were not compared within {}",
              duration_text(unanswered ? kUnansweredCompareLimitMs : kCompareLimitMs))));
        }
        continue;
      }
      const std::int64_t limit = service->per_line_limit_ms();
      // Fixed at the first quiet slice after a message: with a limit of 30000, a slice at 5000
      // sets 35000, and the first slice at or past that ends the pairing.
      if (!line_deadline) line_deadline = now + limit;
      if (now >= *line_deadline) {
        log::warn(log_targets::svc_pairing, {{"pairing_id", in.pairing_id.substr(0, 8)}},
                  "ending a pairing the peer stopped answering; its reader is free again");
        co_return failed(PairingError::transport(
            fmt::format("nearby pairing: the peer sent no further line within {}", duration_text(limit))));
      }
    }
  }
}

}  // namespace pn::pairing
