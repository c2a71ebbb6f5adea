#pragma once
// The offering device's send after its offer was accepted: once per offer,
// on a thread of its own, up to three attempts with pauses of 5 s and 15 s.
// An attempt is given up only after 20 s without progress, however long it
// has run while it moves: a large file over the relay takes minutes, and a
// ceiling would cut a send that works (its retry is refused as a replay).
// When every attempt failed, a failed send goes to the history and the page
// is offered the mailbox.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transfer_event_listener.hpp"
#include "session/offers/bounded.hpp"
#include "session/offers/offer_book.hpp"

namespace pn::offers {

inline constexpr std::size_t kPostAcceptRanCap = 256;

// What the ladder asks of the program. Each call blocks its thread.
class PostAcceptSide {
 public:
  virtual ~PostAcceptSide() = default;
  virtual Status ensure_signal_client() = 0;
  // The recipient answered, so it is online.
  virtual void recipient_online(const std::string& account_id) = 0;
  // The page's listener for the sends of accepted offers; never null.
  virtual std::shared_ptr<TransferEventListener> auto_send_listener() = 0;
  // One attempt's send of the offer's files, with the ladder's session id.
  virtual Status send(const std::string& offer_id, const PendingSend& send,
                      std::shared_ptr<TransferEventListener> relay, const std::array<std::uint8_t, 16>& session_id) = 0;
  // Cancels the live send session registered under the id; true when one was.
  virtual bool cancel_live_session(const std::string& session_id_hex) = 0;
  // A failed send of the offer's files, for the history.
  virtual void record_failed(const std::string& offer_id, const PendingSend& send, std::int64_t started_at_s,
                             const PnError& error) = 0;
};

struct PostAcceptTimes {
  std::vector<std::chrono::milliseconds> backoffs{std::chrono::seconds(5), std::chrono::seconds(15)};
  std::chrono::milliseconds attempt_timeout{std::chrono::seconds(20)};
};

class PostAccept : public std::enable_shared_from_this<PostAccept> {
 public:
  PostAccept(std::shared_ptr<OfferBook> book, std::shared_ptr<PostAcceptSide> side, std::shared_ptr<SafeRuntime> runtime,
             std::shared_ptr<Clock> clock, crypto::RandomSource& random = crypto::os_random());

  // Starts the ladder of an accepted offer unless it ran or runs already.
  void begin(const std::string& offer_id);
  // The retry command: the offer's ladder may run again.
  void forget_ran(const std::string& offer_id);
  bool running(const std::string& offer_id);
  void set_times(PostAcceptTimes times);
  // The session closes: no ladder starts, a running one ends at its next
  // wait (its attempt's or its backoff's), so nothing outlives the session.
  void stop();

 private:
  struct Ladder;
  void run_ladder(std::shared_ptr<Ladder> ladder);
  Status attempt(Ladder& ladder);

  const std::shared_ptr<OfferBook> book_;
  const std::shared_ptr<PostAcceptSide> side_;
  const std::shared_ptr<SafeRuntime> runtime_;
  const std::shared_ptr<Clock> clock_;
  crypto::RandomSource& random_;
  Mutex<BoundedSet> ran_{"post accept ran lock", kPostAcceptRanCap};
  Mutex<std::set<std::string>> running_{"post accept running lock"};
  Mutex<PostAcceptTimes> times_{"retry backoffs lock"};
  std::atomic<bool> stopped_{false};
  // The wait a ladder is in, woken by stop().
  Mutex<std::shared_ptr<async_runtime::Wakeup>> waiting_{"post accept waiting lock"};
};

}  // namespace pn::offers
