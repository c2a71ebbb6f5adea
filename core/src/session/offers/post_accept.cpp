/*
 * Sends the files of an accepted offer with retries, then marks the offer delivered or records a
 * failure and announces the mailbox fallback. begin() filters out duplicates and gives the offer
 * its own thread, where run_ladder() calls attempt() and pauses between tries. An attempt runs the
 * blocking send on a second thread and waits on an Outcome shared with it. Both waits publish
 * their wakeup in waiting_, through which stop() can end them early.
 */
#include "session/offers/post_accept.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/panic.hpp"
#include "obs/log/log.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/thread/os_thread.hpp"
#include "session/offers/session_relay.hpp"

namespace pn::offers {

namespace asio = boost::asio;

// begin() fills the id, send and times before the thread starts; run_ladder() and attempt() then
// use the rest on that one thread, so no lock is needed.
struct PostAccept::Ladder {
  std::string offer_id;
  PendingSend send;
  PostAcceptTimes times;
  std::shared_ptr<OfferSessionRelay> relay;
  std::array<std::uint8_t, 16> session_id{};
  std::string session_text;
  std::uint32_t attempts = 0;
  bool futile = false;
};

namespace {

// One attempt's outcome, filled by its worker thread.
struct Outcome {
  explicit Outcome(asio::any_io_executor ex) : wakeup(std::make_shared<async_runtime::Wakeup>(std::move(ex))) {}
  Mutex<std::optional<Status>> result{"post accept attempt lock"};
  std::shared_ptr<async_runtime::Wakeup> wakeup;
};

// True when the result came, false at the deadline.
asio::awaitable<bool> wait_result(std::shared_ptr<Outcome> outcome, std::shared_ptr<Clock> clock, std::int64_t deadline) {
  using namespace asio::experimental::awaitable_operators;
  // Catches a result stored before the wait began. The worker stores the result before it wakes,
  // so a wait ended by that wake finds it.
  if (outcome->result.lock()->has_value()) co_return true;
  auto first = co_await (outcome->wakeup->wait() || clock->sleep_until(deadline));
  co_return first.index() == 0 || outcome->result.lock()->has_value();
}

}  // namespace

PostAccept::PostAccept(std::shared_ptr<OfferBook> book, std::shared_ptr<PostAcceptSide> side,
                       std::shared_ptr<SafeRuntime> runtime, std::shared_ptr<Clock> clock,
                       crypto::RandomSource& random)
    : book_(std::move(book)), side_(std::move(side)), runtime_(std::move(runtime)), clock_(std::move(clock)),
      random_(random) {}

void PostAccept::set_times(PostAcceptTimes times) { *times_.lock() = std::move(times); }

// Drops the mark begin() leaves, so a later accept of the same offer can run again.
void PostAccept::forget_ran(const std::string& offer_id) { ran_.lock()->erase(offer_id); }

bool PostAccept::running(const std::string& offer_id) { return running_.lock()->contains(offer_id); }

// The flag is set before the wake because a woken waiter reads stopped_ to learn why it woke.
void PostAccept::stop() {
  stopped_.store(true);
  if (auto w = *waiting_.lock()) w->wake();
}

void PostAccept::begin(const std::string& offer_id) {
  if (stopped_.load()) return;
  // Looked up before the offer is marked as run, so an accept with no pending send does not use up
  // its one run.
  auto send = book_->pending(offer_id);
  if (!send) return;
  if (!ran_.lock()->insert(offer_id)) {
    log::info(kTarget, {{"offer_id", offer_id}}, "post_accept: this offer's ladder already ran — ignoring a duplicate accept");
    return;
  }
  if (!running_.lock()->insert(offer_id).second) {
    log::info(kTarget, {{"offer_id", offer_id}},
              "post_accept: a ladder for this offer is already running — not starting a second");
    return;
  }
  auto ladder = std::make_shared<Ladder>();
  ladder->offer_id = offer_id;
  ladder->send = std::move(*send);
  // A copy: set_times() affects ladders begun later, not this one.
  ladder->times = *times_.lock();
  log::info(kTarget,
            {{"offer_id", offer_id},
             {"peer", ladder->send.to_account.substr(0, 8)},
             {"files", std::to_string(ladder->send.files.size())}},
            "post_accept: accept detected → begin auto-send");
  // The thread holds the service weakly until it runs, then strongly for the whole ladder, which
  // keeps the raw pointer in Release valid.
  auto thread = spawn_os_thread("pn-post-accept", [weak = weak_from_this(), ladder] {
    if (auto self = weak.lock()) self->run_ladder(ladder);
  });
  if (!thread) panic("failed to spawn thread");
  thread->detach();
}

void PostAccept::run_ladder(std::shared_ptr<Ladder> ladder) {
  // Clears the running mark on every return path, the early ones included.
  struct Release {
    PostAccept* self;
    std::string id;
    ~Release() { self->running_.lock()->erase(id); }
  } release{this, ladder->offer_id};
  const std::string& id = ladder->offer_id;
  const std::int64_t started_at = clock_->unix_now_ms() / 1000;
  if (auto ws = side_->ensure_signal_client(); ws)
    log::debug(kTarget, {{"offer_id", id}}, "post_accept: sender WS open ok");
  else
    log::warn(kTarget, {{"offer_id", id}, {"error", ws.error().display()}},
              "post_accept: sender WS open failed (falls to mailbox lane)");
  side_->recipient_online(ladder->send.to_account);
  // One relay, and so one progress counter, serves all attempts of the ladder.
  ladder->relay = std::make_shared<OfferSessionRelay>(id, side_->auto_send_listener(), book_,
                                                      std::make_shared<std::atomic<std::uint64_t>>(0));
  if (auto r = random_.fill(ladder->session_id); !r) {
    log::warn(kTarget, {{"offer_id", id}, {"error", "csprng: " + r.error()}}, "post_accept: session id mint failed");
    return;
  }
  ladder->session_text = encoding::to_hex(ladder->session_id);

  Status last = attempt(*ladder);
  // The first attempt has no pause before it, so backoffs of 1000 and 3000 ms allow at most three
  // attempts.
  for (const auto pause : ladder->times.backoffs) {
    if (last) break;
    if (ladder->futile) {
      log::info(kTarget, {{"offer_id", id}}, "post_accept: further retries are futile — leaving the ladder early");
      break;
    }
    log::debug(kTarget, {{"offer_id", id}, {"backoff_ms", std::to_string(pause.count())}},
               "post_accept: retry backoff sleep");
    // No result is ever stored in this Outcome; it lends its wakeup so that stop() can cut the
    // pause short.
    auto backoff = std::make_shared<Outcome>(runtime_->executor());
    *waiting_.lock() = backoff->wakeup;
    // Read after the wakeup is published: a stop() that came too early to wake it is seen here
    // instead.
    if (stopped_.load()) break;
    (void)runtime_->block_on(wait_result(backoff, clock_, clock_->monotonic_ms() + pause.count()));
    if (stopped_.load()) break;
    last = attempt(*ladder);
  }
  // Tested before the last status, so closing the session neither records a failed send nor offers
  // the fallback.
  if (stopped_.load()) {
    log::info(kTarget, {{"offer_id", id}}, "post_accept: the session closed — the ladder ends");
    return;
  }
  if (last) {
    // Delivered: a restart must not send the files again.
    book_->delivered(id);
    return;
  }
  side_->record_failed(id, ladder->send, started_at, last.error());
  log::warn(kTarget, {{"offer_id", id}}, "post_accept: retries exhausted → recorded Failed history + emitting mailbox fallback");
  if (auto l = book_->listener()) l->on_transfer_fallback_available(id, ladder->send.session_hint, ladder->send.to_account);
}

Status PostAccept::attempt(Ladder& ladder) {
  const std::string& id = ladder.offer_id;
  const auto number = std::to_string(++ladder.attempts);
  log::info(kTarget, {{"offer_id", id}, {"attempt", number}}, "post_accept: send attempt start rung=friend-ladder");
  auto outcome = std::make_shared<Outcome>(runtime_->executor());
  *waiting_.lock() = outcome->wakeup;
  // Everything is captured by copy or shared pointer, since an abandoned send may outlive this
  // call and the ladder. A late result then lands in an Outcome nobody reads.
  auto worker = spawn_os_thread("pn-post-send", [side = side_, outcome, id, send = ladder.send, relay = ladder.relay,
                                                 session = ladder.session_id] {
    Status r = side->send(id, send, relay, session);
    *outcome->result.lock() = std::move(r);
    outcome->wakeup->wake();
  });
  if (!worker) panic("failed to spawn thread");
  worker->detach();

  const auto& progress = *ladder.relay->progress();
  const auto window = ladder.times.attempt_timeout.count();
  // Starts from the current count, so progress made by earlier attempts does not count for this
  // one.
  std::uint64_t seen = progress.load();
  std::optional<PnError> error;
  for (;;) {
    // Woken by its result, by stop() or at the window's end: the result says which.
    if (!stopped_.load()) (void)runtime_->block_on(wait_result(outcome, clock_, clock_->monotonic_ms() + window));
    const bool came = outcome->result.lock()->has_value();
    // A result that arrived together with the stop still wins.
    if (!came && stopped_.load()) {
      error = PnError::cancelled();
      break;
    }
    if (came) {
      Status r = std::move(**outcome->result.lock());
      if (r) {
        log::info(kTarget, {{"offer_id", id}, {"attempt", number}}, "post_accept: attempt ok");
        return {};
      }
      error = std::move(r.error());
      break;
    }
    // Moving sends are waited for window after window; a still one is given up.
    const std::uint64_t now_seen = progress.load();
    // With a 5000 ms window and readings of 0, 700 and 700, the first timeout waits again and the
    // second gives up, though 10 seconds have passed in total.
    if (now_seen != seen) {
      seen = now_seen;
      continue;
    }
    const auto secs = std::to_string(window / 1000);
    log::warn(kTarget, {{"offer_id", id}, {"timeout_s", secs}}, "post_accept: attempt abandoned");
    error = PnError::transport(fmt::format("post-accept send attempt timed out after {}s with no progress", secs));
    break;
  }
  // Reached by sends that failed as well as by abandoned ones. Retries reuse the same session id,
  // so once its live session was cancelled the ladder stops trying.
  if (side_->cancel_live_session(ladder.session_text)) {
    ladder.futile = true;
    log::warn(kTarget, {{"offer_id", id}, {"attempt", number}},
              "post_accept: cancelled the abandoned send session (retries would replay-reject)");
  }
  log::warn(kTarget, {{"offer_id", id}, {"attempt", number}, {"error", error->display()}}, "post_accept: attempt failed");
  return fail(std::move(*error));
}

}  // namespace pn::offers
