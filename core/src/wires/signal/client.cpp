/*
 * Keeps one registered WebSocket to a signal server and moves frames between it and local queues.
 * start() makes the first connection, then run() alternates between read_loop() and reconnecting
 * with backoff until stop(). dispatch() sends each incoming frame on to the offer notifier, the
 * friend push queue or a peer's RelayQueue, and chunks from a sender without a queue can be held
 * until register_relay() collects them. Outgoing frames and keepalive pings take turns through one
 * writer slot. Waiting code arms its ticket before it tests the state it waits for, and that order
 * must be kept.
 */
#include "wires/signal/client.hpp"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "platform/async_runtime/detached.hpp"
#include "platform/net_cost/registry.hpp"
#include "wires/signal/handshake.hpp"
#include "wires/signal/url.hpp"

namespace pn::signalling {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using platform::net_cost::NetworkCost;

namespace {

constexpr std::string_view kOfflineReason = "offline: this device reports no route to the internet";
constexpr std::string_view kErrorFrameWarning = "signal server reported an error frame";
constexpr std::string_view kDeliverDroppedWarning = "deliver frame dropped: no recv subscription for sender device id";
constexpr std::string_view kPushDroppedWarning = "signal push dropped: the push task is that far behind";

// Counts bytes; a shorter string comes back whole.
std::string cut(const std::string& s, std::size_t n) { return s.substr(0, n); }

// Runs `op` as a task of its own and waits for it at most `limit`; nothing
// when the limit passed first (the task is asked to stop and goes on until
// it notices).
template <class T>
asio::awaitable<std::optional<T>> within(Clock& clock, asio::awaitable<T> op, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  struct Cell {
    explicit Cell(asio::any_io_executor e) : done(std::move(e)) {}
    std::mutex mutex;
    std::optional<T> value;
    async_runtime::Wakeup done;
  };
  // Shared with the task's callback, because a task that outlives the limit still needs somewhere
  // to put its value.
  auto cell = std::make_shared<Cell>(ex);
  auto task = async_runtime::spawn_detached(ex, std::move(op), [cell](T v) {
    {
      std::lock_guard lock(cell->mutex);
      cell->value = std::move(v);
    }
    // The value is stored before the wake, so a waiter that wakes finds it there.
    cell->done.wake();
  });
  auto woken = cell->done.wait();
  auto timer = clock.sleep_for(limit);
  auto first = co_await (std::move(woken) || std::move(timer));
  std::lock_guard lock(cell->mutex);
  // If the timer wins, a value that arrives at the same moment is discarded and the caller sees a
  // time-out.
  if (first.index() == 0 && cell->value) co_return std::move(cell->value);
  task->cancel();
  co_return std::nullopt;
}

}  // namespace

// ---- queues --------------------------------------------------------------------------

PushQueue::Sent PushQueue::send(SignalPush push) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Sent::Closed;
    // A full queue refuses the new push and keeps the older ones; the caller learns of it from
    // Sent::Full.
    if (items_.size() >= kMaxQueuedPushes) return Sent::Full;
    items_.push_back(std::move(push));
  }
  // Notified after the mutex is released, so a woken receiver does not run straight into it.
  changed_.notify_all();
  return Sent::Taken;
}

asio::awaitable<std::optional<SignalPush>> PushQueue::recv() {
  for (;;) {
    // Armed before the queue is looked at, so a push landing between the look and the wait is not
    // missed. The loop looks again after a wake, since another receiver may have taken the item.
    const auto ticket = changed_.arm();
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        SignalPush p = std::move(items_.front());
        items_.pop_front();
        co_return p;
      }
      if (closed_) co_return std::nullopt;
    }
    if (!co_await changed_.wait(ticket)) co_return std::nullopt;
  }
}

void PushQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Pushes still queued are thrown away, so recv() after a close returns nothing at once.
    items_.clear();
  }
  changed_.notify_all();
}

std::size_t PushQueue::size() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void OfferNotify::notify_one() {
  {
    std::lock_guard lock(mutex_);
    // A flag and not a count: three calls before a wait() release it once.
    pending_ = true;
  }
  changed_.notify_all();
}

bool OfferNotify::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

asio::awaitable<bool> OfferNotify::wait() {
  for (;;) {
    const auto ticket = changed_.arm();
    if (try_take()) co_return true;
    if (!co_await changed_.wait(ticket)) co_return false;
  }
}

RelayQueue::Offer RelayQueue::offer(RelayItem item) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Offer::Closed;
    // The offline marker holds no bytes and is taken even when the queue is at its cap. It also
    // ends any skipping, so the chunks after it are read as a new message.
    if (item.peer_offline) {
      skip_to_end_ = false;
      items_.push_back(std::move(item));
    } else if (skip_to_end_) {
      // The first byte of a chunk is its flag: 0 ends a message, anything else says more follows.
      // After an overflow on a chunk flagged 1, the next chunks flagged 1 and 0 are dropped too,
      // and the one after them is queued again.
      if (!item.chunk.empty() && item.chunk[0] == 0) skip_to_end_ = false;
      return Offer::Dropped;
    } else if (bytes_ + item.chunk.size() > kMaxQueuedBytes) {
      // What is queued may belong to the message being cut: all of it goes,
      // and the receiver hears of it once.
      items_.clear();
      bytes_ = 0;
      overflowed_ = true;
      // If the chunk that overflowed was itself the last of its message, nothing remains to skip
      // and the next message is taken whole.
      skip_to_end_ = item.chunk.empty() || item.chunk[0] != 0;
      log::warn(kLogTarget, {{"max", std::to_string(kMaxQueuedBytes)}},
                "relay chunk dropped: the transport's queue is full — its next receive fails");
      changed_.notify_all();
      return Offer::Dropped;
    } else {
      bytes_ += item.chunk.size();
      items_.push_back(std::move(item));
    }
  }
  changed_.notify_all();
  return Offer::Taken;
}

asio::awaitable<RelayQueue::Next> RelayQueue::next() {
  for (;;) {
    const auto ticket = changed_.arm();
    {
      std::lock_guard lock(mutex_);
      // Reported ahead of queued items, because those arrived after the gap. Several overflows
      // before one read are reported once.
      if (overflowed_) {
        overflowed_ = false;
        co_return Next{Next::Kind::Overflowed, {}};
      }
      if (!items_.empty()) {
        Next n{Next::Kind::Item, std::move(items_.front())};
        items_.pop_front();
        // The size is read from the moved-out item, as the front is already gone; an offline
        // marker subtracts 0.
        bytes_ -= n.item.chunk.size();
        co_return n;
      }
      if (closed_) co_return Next{Next::Kind::Closed, {}};
    }
    if (!co_await changed_.wait(ticket)) co_return Next{Next::Kind::Cancelled, {}};
  }
}

void RelayQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // overflowed_ is left alone, so a reader can still get one Overflowed before it gets Closed.
    items_.clear();
    bytes_ = 0;
  }
  changed_.notify_all();
}

// ---- the client ----------------------------------------------------------------------

Client::Client(std::string url, std::string device_id, crypto::SecretKey32 seed, ClientOptions options,
               asio::any_io_executor executor)
    : url_(std::move(url)),
      device_id_(std::move(device_id)),
      seed_(std::move(seed)),
      clock_(options.clock ? std::move(options.clock) : system_clock()),
      random_(options.random ? options.random : &crypto::os_random()),
      executor_(executor),
      warnings_(clock_, kLogTarget),
      writer_slot_(executor) {}

Client::~Client() = default;

// The first connection is tried once and its failure goes to the caller; retries begin only after
// it has succeeded and run() has taken over.
asio::awaitable<Result<std::shared_ptr<Client>>> Client::start(std::string url, std::string device_id,
                                                               crypto::SecretKey32 seed, ClientOptions options) {
  if (auto ok = check_url(url); !ok) co_return fail(ok.error());
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Client> self(new Client(std::move(url), std::move(device_id), std::move(seed), std::move(options), ex));
  auto conn = co_await connect_once(self);
  if (!conn) co_return fail(conn.error());
  // Must come before the subscription, which goes through send_frame() and would find no writer
  // otherwise.
  self->install(*conn);
  co_await friend_presence_subscription(self);
  // run() holds its own shared_ptr, so dropping every outside handle does not end the client;
  // stop() does.
  asio::co_spawn(ex, run(self, std::move(*conn)), asio::detached);
  co_return self;
}

void Client::stop() {
  // Set before the notification, so code that is woken, or that arms its ticket later, sees the
  // flag. It does not wait for run() to finish.
  stopped_ = true;
  stop_notify_.notify_all();
}

void Client::install(std::shared_ptr<WsConn> conn) {
  *writer_conn_.lock() = std::move(conn);
  // Raised after the writer slot is filled, so whoever sees it set can expect a connection there.
  registered_ = true;
}

// Returns a copy of the pointer, which keeps the connection object alive even if run() empties the
// slot meanwhile.
std::shared_ptr<WsConn> Client::writer() { return *writer_conn_.lock(); }

// Makes a single attempt, covering the socket's opening and the handshake under one shared time
// budget. Once the connection object exists, each failing path closes it before returning.
asio::awaitable<Result<std::shared_ptr<WsConn>>> Client::connect_once(std::shared_ptr<Client> self) {
  if (self->stopped_) co_return fail(ErrorKind::Transport, "signal connect {}: {}", self->url_, kStoppedReason);
  if (platform::net_cost::current_cost() == NetworkCost::Offline) {
    log::debug(kLogTarget, "signal connect skipped: {}", kOfflineReason);
    co_return fail(ErrorKind::Transport, "signal connect {}: {}", self->url_, kOfflineReason);
  }
  auto target = parse_target(self->url_);
  if (!target) co_return fail(ErrorKind::Transport, "signal connect {}: {}", self->url_, "invalid URL");
  const auto stop_ticket = self->stop_notify_.arm();
  auto conn = make_ws_conn(self->executor_, std::move(*target));
  // The client and socket are parameters rather than captures: a coroutine copies its parameters
  // into its frame, while captures would die with this temporary lambda before the body is done.
  auto attempt = [](std::shared_ptr<Client> c, std::shared_ptr<WsConn> ws) -> asio::awaitable<Status> {
    auto opened = co_await ws->open();
    if (!opened) co_return fail(ErrorKind::Transport, "signal connect {}: {}", c->url_, opened.error().message());
    co_return co_await run_handshake(*ws, c->url_, c->device_id_, c->seed_, c->stopped_);
  }(self, conn);
  auto bounded = within<Status>(*self->clock_, std::move(attempt), kAttemptBudget);
  auto stopped = self->stop_notify_.wait(stop_ticket);
  auto first = co_await (std::move(bounded) || std::move(stopped));
  // The flag is tested as well as the winner, since a stop can land before the ticket was armed or
  // just as the attempt finishes.
  if (first.index() == 1 || self->stopped_) {
    conn->close();
    co_return fail(ErrorKind::Transport, "signal connect {}: {}", self->url_, kStoppedReason);
  }
  auto& outcome = std::get<0>(first);
  // Two layers: an empty optional means the budget ran out, a filled one holds the attempt's own
  // success or error.
  if (!outcome) {
    conn->close();
    co_return fail(ErrorKind::Transport, "signal connect {}: no registration within {}s", self->url_,
                   kAttemptBudget.count() / 1000);
  }
  if (!*outcome) {
    conn->close();
    co_return fail(outcome->error());
  }
  co_return conn;
}

// Picks a wait from half of `d` up to just under `d`. For 1000 ms, half is 500; random bytes 80 00
// 00 00 give r = 2^31, so (500 * 2^31) >> 32 adds 250 and the result is 750 ms. If the random
// source fails, `d` is used unchanged.
std::chrono::milliseconds Client::jittered(std::chrono::milliseconds d) {
  std::array<std::uint8_t, 4> bytes{};
  if (!random_->fill(bytes)) return d;
  const std::uint64_t r = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                          (std::uint64_t{bytes[2]} << 8) | std::uint64_t{bytes[3]};
  const std::uint64_t half = static_cast<std::uint64_t>(d.count()) / 2;
  return std::chrono::milliseconds(static_cast<std::int64_t>(half + ((half * r) >> 32)));
}

asio::awaitable<bool> Client::sleep_unless_stopped(std::chrono::milliseconds d) {
  const auto ticket = stop_notify_.arm();
  if (stopped_) co_return false;
  auto timer = clock_->sleep_for(d);
  auto stopped = stop_notify_.wait(ticket);
  auto first = co_await (std::move(timer) || std::move(stopped));
  // True only when the whole time passed and no stop came in, even one arriving together with the
  // timer.
  co_return first.index() == 0 && !stopped_;
}

asio::awaitable<void> Client::run(std::shared_ptr<Client> self, std::shared_ptr<WsConn> conn) {
  for (;;) {
    co_await read_loop(self, conn);
    self->warnings_.flush();
    conn->close();
    // An empty `conn` is what makes the reconnect loop below start.
    conn.reset();
    // Lowered so that changes to the friend list stop sending subscriptions; the next install() is
    // followed by one anyway.
    self->registered_ = false;
    {
      // The slot is emptied under the writer lock so no write is half-way.
      auto guard = co_await self->writer_slot_.lock();
      self->writer_conn_.lock()->reset();
    }
    if (!self->stopped_)
      log::warn(kLogTarget,
                "signal registration LOST — reconnecting with backoff; same-account presence pushes stop until it is back");
    std::chrono::milliseconds backoff = kBackoffStart;
    while (!conn) {
      if (self->stopped_) co_return;
      // With no route, attempts would only lengthen the backoff, so this waits for one. When it
      // returns, the backoff starts afresh and the attempt below runs without a sleep.
      if (platform::net_cost::current_cost() == NetworkCost::Offline) {
        const auto ticket = self->stop_notify_.arm();
        if (self->stopped_) co_return;
        auto online = platform::net_cost::wait_online();
        auto stopped = self->stop_notify_.wait(ticket);
        auto first = co_await (std::move(online) || std::move(stopped));
        if (first.index() == 1 || self->stopped_) co_return;
        backoff = kBackoffStart;
      } else if (!co_await self->sleep_unless_stopped(self->jittered(backoff))) {
        co_return;
      }
      if (self->stopped_) co_return;
      auto attempt = co_await connect_once(self);
      if (attempt) {
        conn = std::move(*attempt);
        self->install(conn);
        // Sent after each new connection, with the account list as it stands now.
        co_await friend_presence_subscription(self);
        break;
      }
      if (self->stopped_) co_return;
      // Doubles after each failure up to the cap. The logged delay is the value before jitter, so
      // the real wait may be as short as half of it.
      backoff = std::min(backoff * 2, kBackoffCap);
      log::warn(kLogTarget,
                {{"error", attempt.error().message()}, {"retry_in_secs", std::to_string(backoff.count() / 1000)}},
                "signal re-registration FAILED — this device is not in the relay hub, so same-account presence "
                "pushes cannot reach it until it succeeds");
    }
  }
}

// Returns whenever this connection should be given up or the client has stopped, without saying
// which; run() checks stopped_ to tell.
asio::awaitable<void> Client::read_loop(std::shared_ptr<Client> self, std::shared_ptr<WsConn> conn) {
  bool ping_outstanding = false;
  // Frames already read are taken without racing a keepalive timer and the
  // stop for each (a burst of frames cost that race apiece); every so often
  // the loop lets the other work on its threads run.
  constexpr int kReadyInARow = 64;
  int ready_in_a_row = 0;
  for (;;) {
    const auto ticket = self->stop_notify_.arm();
    if (self->stopped_) co_return;
    std::optional<WsEvent> ready;
    if (ready_in_a_row < kReadyInARow) ready = conn->try_next();
    if (ready) {
      ++ready_in_a_row;
    } else if (ready_in_a_row > 0) {
      // Ends a run of ready frames, whether by the limit or because none is left, and yields once.
      // With 130 frames waiting, it handles 64, yields, handles 64, yields, handles 2, yields, and
      // only then waits.
      ready_in_a_row = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    std::variant<WsEvent, bool, bool> first{std::in_place_index<0>};
    if (ready) {
      std::get<0>(first) = std::move(*ready);
    } else {
      auto event = conn->next();
      auto window = self->clock_->sleep_for(kKeepaliveWindow);
      auto stopped = self->stop_notify_.wait(ticket);
      // The order of the operands fixes the index tested below: 0 an event, 1 the keepalive
      // window, 2 the stop.
      first = co_await (std::move(event) || std::move(window) || std::move(stopped));
    }
    if (first.index() == 2 || self->stopped_) co_return;
    if (first.index() == 1) {
      // The timer ended without running its full time, so this is not a silent window.
      if (!std::get<1>(first)) co_return;
      self->warnings_.tick();
      // The first silent window sends a ping, the second in a row gives up. A dead connection is
      // thus noticed after about two windows.
      if (ping_outstanding) {
        log::warn(kLogTarget,
                  "no WS traffic for two keepalive windows — treating the connection as half-open and reconnecting");
        co_return;
      }
      {
        auto guard = co_await self->writer_slot_.lock();
        // Checked after the lock is gained, as the slot may have changed while this waited. The
        // ping itself goes to this loop's own `conn`.
        if (!guard || !self->writer()) co_return;
        if (!co_await self->write_on(conn, {}, true)) co_return;
      }
      ping_outstanding = true;
      continue;
    }
    // Any event counts as a sign of life, not just the pong.
    ping_outstanding = false;
    WsEvent& e = std::get<0>(first);
    switch (e.kind) {
      case WsEvent::Kind::Ping:  // answered with the same payload by the socket itself
      case WsEvent::Kind::Pong: continue;
      case WsEvent::Kind::Closed:
      case WsEvent::Kind::Error: co_return;
      case WsEvent::Kind::Message: break;
    }
    if (e.data.empty()) continue;
    auto frame = Frame::from_json(e.data);
    if (!frame) continue;  // dropped without a line: a server may speak newer frames
    self->dispatch(std::move(*frame));
  }
}

asio::awaitable<void> Client::friend_presence_subscription(std::shared_ptr<Client> self) {
  // Copies the list and releases its lock at the end of the statement, so the lock is not held
  // across the send.
  std::vector<std::string> accounts = *self->friend_accounts_.lock();
  if (accounts.empty()) co_return;
  auto text = friend_presence_sub_frame(std::move(accounts)).to_json();
  if (!text) co_return;
  (void)co_await self->send_frame(std::move(*text));
}

void Client::set_friend_listener(std::vector<std::string> accounts, std::shared_ptr<PushQueue> queue) {
  *friend_accounts_.lock() = std::move(accounts);
  {
    auto tx = friend_tx_.lock();
    *tx = std::move(queue);
    // Taken while friend_tx_ is still held, in the same order as dispatch() takes them. Otherwise
    // a presence push could be latched just after the latch was emptied and would stay there
    // undelivered.
    auto latch = latch_.lock();
    if (*latch && *tx) (*tx)->send(std::move(**latch));
    latch->reset();
  }
  // When not registered nothing is sent here; the subscription follows the next successful
  // connection.
  if (registered_) asio::co_spawn(executor_, friend_presence_subscription(shared_from_this()), asio::detached);
}

void Client::follow_friend_presence(std::vector<std::string> accounts) {
  {
    auto held = friend_accounts_.lock();
    // Compares element by element, so the same accounts in another order count as a change and are
    // sent again.
    if (*held == accounts) return;
    *held = std::move(accounts);
  }
  if (registered_) asio::co_spawn(executor_, friend_presence_subscription(shared_from_this()), asio::detached);
}

void Client::set_offer_notify(std::shared_ptr<OfferNotify> notify) { *offer_notify_.lock() = std::move(notify); }

// The caller must already hold writer_slot_; this method does not take it, and two writes at once
// would meet on one socket.
asio::awaitable<Status> Client::write_on(std::shared_ptr<WsConn> conn, std::string text, bool ping) {
  auto write = ping ? conn->ping() : conn->write_text(std::move(text));
  auto done = co_await within<Status>(*clock_, std::move(write), kWriteDeadline);
  if (!done) {
    // A write that cannot finish leaves the socket unusable: drop it.
    conn->close();
    co_return fail(ErrorKind::Transport, "signal send blocked for {}s — treating the socket as stuck",
                   kWriteDeadline.count() / 1000);
  }
  // The write finished in time but failed; here the socket is not closed, only the error is passed
  // on.
  if (!*done) co_return fail(ErrorKind::Transport, "signal send: {}", done->error().message());
  co_return Status{};
}

asio::awaitable<Status> Client::send_frame(std::string text) {
  auto guard = co_await writer_slot_.lock();
  if (!guard) co_return fail(ErrorKind::Transport, "signal: not connected");
  // Fetched only once the slot is held, because run() may have emptied it while this send was
  // waiting its turn.
  auto conn = writer();
  if (!conn) co_return fail(ErrorKind::Transport, "signal: not connected");
  co_return co_await write_on(std::move(conn), std::move(text), false);
}

asio::awaitable<Status> Client::send_relay_chunk(std::string peer, std::vector<std::uint8_t> chunk) {
  auto text = relay_send_frame(std::move(peer), encoding::base64_encode(chunk)).to_json();
  if (!text) co_return fail(text.error());
  // The cap applies to the finished JSON, after base64 has grown the chunk by a third: 3000 bytes
  // become 4000 characters before the rest of the frame is added.
  if (text->size() > kMaxSendFrame)
    co_return fail(ErrorKind::Protocol, "signal frame {} exceeds {} byte cap", text->size(), kMaxSendFrame);
  co_return co_await send_frame(std::move(*text));
}

// ---- dispatch ------------------------------------------------------------------------

void Client::dispatch(Frame frame) {
  const std::string& t = frame.t;
  if (t == "error") {
    // Cut before it serves as the warning's key, so long codes with the same start count as one.
    const std::string code = cut(frame.code, kErrorFieldChars);
    if (warnings_.admit(kErrorFrameWarning, code, code))
      log::warn(kLogTarget, {{"code", code}, {"corr", cut(frame.corr, kErrorFieldChars)}}, "{}", kErrorFrameWarning);
  } else if (t == "deliver") {
    demux_deliver(frame);
  } else if (t == "peer_offline") {
    demux_peer_offline(frame);
  } else if (t == "offer_notify" || t == "mailbox_notify" || t == "mailbox_expired") {
    // The three types set the same flag, so the waiter learns that something changed but not which
    // of them came.
    auto notify = offer_notify_.lock();
    if (*notify) (*notify)->notify_one();
  } else if (t == "offer_settled" || t == "friend_request" || t == "friend_removed" || t == "friend_accepted" ||
             t == "friend_presence" || t == "device_presence") {
    SignalPush push{frame.t,   std::move(frame.account), std::move(frame.from_account), std::move(frame.offer_id),
                    std::move(frame.status), std::move(frame.online_devices), frame.online};
    // With no listener, only a device_presence push is kept, and a newer one replaces it; the
    // other types are dropped.
    auto tx = friend_tx_.lock();
    if (*tx) {
      // Copied because the push is moved into the queue before the warning needs its type.
      const std::string type = push.t;
      if ((*tx)->send(std::move(push)) == PushQueue::Sent::Full && warnings_.admit(kPushDroppedWarning, type, type))
        log::warn(kLogTarget, {{"t", type}, {"max", std::to_string(kMaxQueuedPushes)}}, "{}", kPushDroppedWarning);
    } else if (push.t == "device_presence") {
      *latch_.lock() = std::move(push);
    }
  }
}

// Gives a chunk to the sender's newest open registration. Without one it is held for a possible
// listener if a RelayStrangers is set, and dropped otherwise.
void Client::demux_deliver(const Frame& frame) {
  auto bytes = encoding::base64_decode(frame.payload);
  if (!bytes) return;
  // Held only while an owner may open a listener for the sender.
  std::shared_ptr<RelayStrangers> strangers = *strangers_.lock();
  Hold held = Hold::Dropped;
  std::size_t active = 0;
  {
    auto peers = peers_.lock();
    if (auto it = peers->registered.find(frame.from); it != peers->registered.end()) {
      for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
        const auto taken = r->queue->offer(RelayItem{false, *bytes});
        // Only a closed queue passes the chunk on to an older registration. A Dropped answer also
        // ends the search, since that queue owns the message being cut. The bytes are copied per
        // try because a later step may still need them.
        if (taken != RelayQueue::Offer::Closed) return;
      }
    }
    active = peers->registered.size();
    // Done under the same lock as the search, so register_relay() cannot slip in between and miss
    // this chunk.
    if (strangers && !frame.from.empty()) held = hold(*peers, frame.from, std::move(*bytes));
  }
  if (held == Hold::Kept) return;
  if (held == Hold::First) {
    log::info(kLogTarget, {{"from", cut(frame.from, 8)}}, "deliver frame held: no recv subscription for its sender yet");
    // Called after peers_ is released, so the owner can register a listener from here without
    // meeting that lock. It happens on the sender's first held chunk, not on each.
    strangers->unknown_sender(frame.from);
    return;
  }
  const std::string shown = cut(frame.from, 8);
  if (warnings_.admit(kDeliverDroppedWarning, frame.from, shown))
    log::warn(kLogTarget, {{"from", shown}, {"active_subs", std::to_string(active)}}, "{}", kDeliverDroppedWarning);
}

// The caller holds the peers_ lock. Age counts from a sender's first chunk and is not renewed by
// later ones, so a steady sender expires too and then starts as new.
Client::Hold Client::hold(Peers& peers, const std::string& from, std::vector<std::uint8_t> chunk) {
  const std::int64_t now = clock_->monotonic_ms();
  std::erase_if(peers.held, [&](const auto& e) { return now - e.second.since_ms >= kStrangerHold.count(); });
  bool first = false;
  auto it = peers.held.find(from);
  if (it == peers.held.end()) {
    // A full table turns the new sender away instead of pushing out one already held.
    if (peers.held.size() >= kMaxStrangers) return Hold::Dropped;
    it = peers.held.emplace(from, Held{now, 0, {}, false}).first;
    first = true;
  }
  Held& h = it->second;
  // Past the cap the rest is dropped: a listener gets whole messages only
  // from the start, and the sender's retransmits bring the rest.
  if (h.full || h.chunks.size() >= kMaxStrangerChunks || h.bytes + chunk.size() > kMaxStrangerBytes) {
    // Trims once, when the cap is first hit. Held chunks flagged 1, 0, 1 lose the last one,
    // leaving the complete message 1, 0.
    if (!h.full) {
      // Whole messages only: a chunk whose flag says more follow ends no message.
      while (!h.chunks.empty() && (h.chunks.back().empty() || h.chunks.back()[0] != 0)) {
        h.bytes -= h.chunks.back().size();
        h.chunks.pop_back();
      }
    }
    // The entry stays marked until it expires or is collected, so later chunks cannot be appended
    // after the gap.
    h.full = true;
    // A first chunk too large to keep is still reported as First, so the owner hears of the
    // sender.
    return first ? Hold::First : Hold::Dropped;
  }
  h.bytes += chunk.size();
  h.chunks.push_back(std::move(chunk));
  return first ? Hold::First : Hold::Kept;
}

// Looks the peer up by `to`, not `from`, and tells only its newest registration.
void Client::demux_peer_offline(const Frame& frame) {
  auto peers = peers_.lock();
  if (auto it = peers->registered.find(frame.to); it != peers->registered.end() && !it->second.empty())
    (void)it->second.back().queue->offer(RelayItem{true, {}});
}

// ---- relay peers table ---------------------------------------------------------------

Client::Registration Client::register_relay(const std::string& peer) {
  // The id tells apart several registrations for one peer, so unregister_relay() removes exactly
  // the one meant.
  Registration r{next_registration_.fetch_add(1), std::make_shared<RelayQueue>()};
  auto peers = peers_.lock();
  if (auto held = peers->held.find(peer); held != peers->held.end()) {
    // Held chunks enter the queue before it is listed, all under one lock, so they stay ahead of
    // anything newly delivered. The age is checked again because expired entries are cleared only
    // in hold() and held_strangers().
    if (clock_->monotonic_ms() - held->second.since_ms < kStrangerHold.count())
      for (auto& chunk : held->second.chunks) (void)r.queue->offer(RelayItem{false, std::move(chunk)});
    peers->held.erase(held);
  }
  peers->registered[peer].push_back(r);
  return r;
}

void Client::unregister_relay(const std::string& peer, std::uint64_t id) {
  std::shared_ptr<RelayQueue> queue;
  {
    auto peers = peers_.lock();
    auto it = peers->registered.find(peer);
    if (it == peers->registered.end()) return;
    auto& list = it->second;
    for (auto r = list.begin(); r != list.end(); ++r) {
      if (r->id == id) {
        queue = r->queue;
        list.erase(r);
        break;
      }
    }
    // An empty list must not stay behind, as relay_peer_count() counts the table's entries.
    if (list.empty()) peers->registered.erase(it);
  }
  // Closed after the table lock is released, which wakes a pending next(). An unknown peer or id
  // changes nothing.
  if (queue) queue->close();
}

std::size_t Client::relay_peer_count() { return peers_.lock()->registered.size(); }

std::size_t Client::held_strangers() {
  auto peers = peers_.lock();
  const std::int64_t now = clock_->monotonic_ms();
  // Expired senders are removed first, so the count covers only chunks that could still be handed
  // over.
  std::erase_if(peers->held, [&](const auto& e) { return now - e.second.since_ms >= kStrangerHold.count(); });
  return peers->held.size();
}

void Client::set_relay_strangers(std::shared_ptr<RelayStrangers> strangers) {
  *strangers_.lock() = std::move(strangers);
}

// The table keeps weak references, so a lock lives only while some caller holds the returned
// pointer. Callers that overlap get the same mutex for a peer, and entries nobody uses are cleared
// on the next call.
std::shared_ptr<async_runtime::AsyncMutex> Client::peer_send_lock(const std::string& peer) {
  auto locks = send_locks_.lock();
  std::erase_if(*locks, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = (*locks)[peer];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<async_runtime::AsyncMutex>(executor_);
    slot = held;
  }
  return held;
}

}  // namespace pn::signalling
