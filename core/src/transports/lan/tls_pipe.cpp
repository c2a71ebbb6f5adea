#include "transports/lan/tls_pipe.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "platform/thread/os_thread.hpp"

namespace pn::transports::lan {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// Reads and writes this large go through the lane: below it the hand-over
// costs more than the overlap wins.
constexpr std::size_t kLaneFrom = 2 * kTlsPipePiece;
// The most one piece of a write holds, and what a large read keeps in hand
// for the lane: a hand-over to the lane and back costs a wake-up on each
// side, which pieces this large make small beside the work.
constexpr std::size_t kLanePiece = 4 * kTlsPipePiece;
// The most one socket read takes.
constexpr std::size_t kReadChunk = kTlsPipePiece;
// Emptied chunks kept for the next reads: as many as a large read has in
// flight, so that a long transfer allocates none after its first pieces.
constexpr std::size_t kSpareChunks = kLanePiece / kReadChunk + 2;
// The most of a record OpenSSL may hold read but not yet opened: a whole
// record with its header, and room to spare.
constexpr std::size_t kRecordInFlight = 18 * 1024;

long pipe_bio_ctrl(BIO*, int cmd, long, void*) {
  // Flushing is the pipe's own step; nothing else is asked of the BIO.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int pipe_bio_create(BIO* b) {
  ::BIO_set_init(b, 1);
  return 1;
}

}  // namespace

// One thread that does the record work of one large read or write while the
// pipe's task moves the bytes through the socket. It touches only the pipe
// and the operation's own buffers, and every operation waits for it before
// it ends (also when it is given up), so nothing of the pipe's runtime
// depends on the lane. The task waits for it on the runtime, through the
// lane's bell, never on a worker: a worker held there stops every other task
// of the runtime. The bell is an eventfd, so ringing it takes no lock the
// runtime holds. The thread's own state is shared with it: dropping the lane
// tells the thread to end and waits for nothing.
class TlsPipe::Lane {
 public:
  static std::unique_ptr<Lane> start(const asio::any_io_executor& executor) {
    const int bell = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bell < 0) return nullptr;
    auto lane = std::unique_ptr<Lane>(new Lane(executor, bell));
    auto thread = spawn_os_thread("pn-tls-lane", [s = lane->state_] { loop(*s); });
    if (!thread) return nullptr;
    thread->detach();
    return lane;
  }
  ~Lane() {
    {
      std::lock_guard lock(state_->mu);
      state_->stop = true;
    }
    state_->cv.notify_all();
  }
  void run(std::function<void()> job) {
    {
      std::lock_guard lock(state_->mu);
      state_->job = std::move(job);
      state_->busy = true;
    }
    state_->cv.notify_all();
  }
  // Until the job handed over last has finished, on the runtime. Deaf to
  // cancellation: what the job touches is the waiting operation's own.
  asio::awaitable<void> join() {
    for (;;) {
      {
        const std::lock_guard lock(state_->mu);
        if (!state_->busy) {
          state_->join_waiting = false;
          co_return;
        }
        state_->join_waiting = true;
      }
      auto [ec] = co_await bell_.async_wait(
          asio::posix::descriptor_base::wait_read,
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
      if (ec) {
        // A bell that cannot be waited on: the job is short, wait it out here.
        wait();
        co_return;
      }
      std::uint64_t rung = 0;
      [[maybe_unused]] const auto n = ::read(bell_.native_handle(), &rung, sizeof rung);
    }
  }
  // The same, blocking: only for an operation torn down without being
  // resumed (its runtime's own end), which cannot await.
  void wait() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->busy; });
  }

  // The lane's side: wakes the task if it waits, under the lock that
  // guards what it waits for.
  void ring(bool& waiting) {
    if (!waiting) return;
    waiting = false;
    ring_bell(bell_.native_handle());
  }

  // The task's side: until `ready()` holds under `mu`. False when the
  // operation was cancelled, also before this wait began (while its lane
  // works an operation reads its cancellation as a value, never throws);
  // it then gives up, stops the lane and joins it.
  template <class Ready>
  asio::awaitable<bool> until(std::mutex& mu, bool& waiting, Ready ready) {
    const auto cancel = co_await asio::this_coro::cancellation_state;
    for (;;) {
      {
        const std::lock_guard lock(mu);
        if (ready()) {
          waiting = false;
          co_return true;
        }
        if (cancel.cancelled() != asio::cancellation_type::none) {
          waiting = false;
          co_return false;
        }
        waiting = true;
      }
      auto [ec] = co_await bell_.async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
      if (ec) {
        const std::lock_guard lock(mu);
        waiting = false;
        co_return false;
      }
      std::uint64_t rung = 0;
      [[maybe_unused]] const auto n = ::read(bell_.native_handle(), &rung, sizeof rung);
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> job;
    bool busy = false;
    bool stop = false;
    bool join_waiting = false;  // a join waits for the job's end on the bell
    int bell = -1;              // the lane's bell, rung only while its owner waits
  };

  Lane(const asio::any_io_executor& executor, int bell)
      : state_(std::make_shared<State>()), bell_(executor, bell) {
    state_->bell = bell;
  }

  static void ring_bell(int fd) {
    const std::uint64_t one = 1;
    // Only a full counter refuses, and then a ring is pending anyway.
    [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
  }

  static void loop(State& s) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(s.mu);
        s.cv.wait(lock, [&] { return s.stop || s.job; });
        if (!s.job) return;
        job = std::move(s.job);
        s.job = nullptr;
      }
      job();
      job = nullptr;
      {
        // Rung under the lock: a join waits on the bell, so the lane and its
        // bell are there until it has seen the job end.
        std::lock_guard lock(s.mu);
        s.busy = false;
        if (std::exchange(s.join_waiting, false)) ring_bell(s.bell);
      }
      s.cv.notify_all();
    }
  }

  std::shared_ptr<State> state_;
  asio::posix::stream_descriptor bell_;
};

namespace {

// One large write between the task, which sends the sealed pieces, and the
// lane, which seals them ahead of it.
struct SealRun {
  std::mutex mu;
  std::condition_variable cv;  // the lane's wait for the task
  bool waiting = false;        // the task's wait for the lane
  std::size_t sealed = 0;  // pieces sealed, in order
  std::size_t sent = 0;    // pieces sent, in order
  bool stop = false;       // the task gave up: the lane seals no more
  std::optional<TlsPipe::Call> failed;
};

// One large read between the task, which reads the socket into the inbox,
// and the lane, which opens the records there. Guarded by the inbox's lock.
struct OpenRun {
  std::condition_variable cv;  // the lane's wait for the socket's bytes
  bool waiting = false;        // the task's wait for the lane
  bool until_end = false;      // it waits for the lane to be starved or done
  std::size_t opened = 0;  // bytes of the read opened
  bool starved = false;    // the lane waits for the socket's next bytes
  bool ended = false;      // the socket ended or failed: no more bytes come
  bool stop = false;       // the task gave up
  bool done = false;       // the lane is through: filled, failed or starved at the end
  std::optional<TlsPipe::Call> failed;
};

// Stops the lane's opening. The read joins the lane after that on every way
// out; a read torn down without being resumed waits for it here instead.
struct StopsOpen {
  OpenRun& run;
  std::mutex& mu;
  TlsPipe::Lane* lane;
  bool joined = false;
  void stop();
  ~StopsOpen();
};

// Stops the lane's sealing, whatever ended the write; joined as the read's.
struct StopsRun {
  SealRun& run;
  TlsPipe::Lane* lane;
  bool joined = false;
  void stop();
  ~StopsRun();
};

BIO_METHOD* pipe_bio_method(int (*read)(BIO*, char*, int), int (*write)(BIO*, const char*, int)) {
  // Made once and kept, as OpenSSL keeps its own methods.
  static BIO_METHOD* const method = [&] {
    BIO_METHOD* m = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pn tls pipe");
    if (!m) return m;
    ::BIO_meth_set_read(m, read);
    ::BIO_meth_set_write(m, write);
    ::BIO_meth_set_ctrl(m, pipe_bio_ctrl);
    ::BIO_meth_set_create(m, pipe_bio_create);
    return m;
  }();
  return method;
}

}  // namespace

void StopsOpen::stop() {
  {
    std::lock_guard lock(mu);
    run.stop = true;
  }
  run.cv.notify_all();
}

StopsOpen::~StopsOpen() {
  if (joined) return;
  stop();
  lane->wait();
}

void StopsRun::stop() {
  {
    std::lock_guard lock(run.mu);
    run.stop = true;
  }
  run.cv.notify_all();
}

StopsRun::~StopsRun() {
  if (joined) return;
  stop();
  lane->wait();
}

void TlsPipe::Sealed::reserve(std::size_t n) {
  if (n <= cap) return;
  auto grown = std::unique_ptr<std::uint8_t[]>(new std::uint8_t[n]);
  if (size > 0) std::memcpy(grown.get(), bytes.get(), size);
  bytes = std::move(grown);
  cap = n;
}

void TlsPipe::Sealed::append(const void* p, std::size_t n) {
  if (size + n > cap) reserve(std::max(size + n, 2 * cap));
  std::memcpy(bytes.get() + size, p, n);
  size += n;
}

int TlsPipe::bio_read(bio_st* b, char* out, int len) {
  auto* pipe = static_cast<TlsPipe*>(::BIO_get_data(b));
  ::BIO_clear_retry_flags(b);
  const std::lock_guard lock(pipe->inbox_mu_);
  std::size_t got = 0;
  const auto want = static_cast<std::size_t>(std::max(len, 0));
  while (got < want && !pipe->inbox_.empty()) {
    Chunk& c = pipe->inbox_.front();
    const std::size_t n = std::min(want - got, c.end - c.pos);
    std::memcpy(out + got, c.bytes.get() + c.pos, n);
    c.pos += n;
    got += n;
    pipe->in_hand_ -= n;
    if (c.pos == c.end) {
      if (pipe->spare_.size() < kSpareChunks) pipe->spare_.push_back(std::move(c));
      pipe->inbox_.pop_front();
    }
  }
  if (got == 0) {
    ::BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(got);
}

int TlsPipe::bio_write(bio_st* b, const char* in, int len) {
  auto* pipe = static_cast<TlsPipe*>(::BIO_get_data(b));
  ::BIO_clear_retry_flags(b);
  pipe->sealing_->append(in, static_cast<std::size_t>(len));
  return len;
}

TlsPipe::TlsPipe(tcp::socket socket, asio::ssl::context& ctx) : socket_(std::move(socket)) {
  BIO_METHOD* method = pipe_bio_method(&TlsPipe::bio_read, &TlsPipe::bio_write);
  ssl_ = ::SSL_new(ctx.native_handle());
  BIO* in = method ? ::BIO_new(method) : nullptr;
  BIO* out = method ? ::BIO_new(method) : nullptr;
  if (!ssl_ || !in || !out) {
    const error_code ec(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    if (ssl_) ::SSL_free(ssl_);
    if (in) ::BIO_free(in);
    if (out) ::BIO_free(out);
    throw boost::system::system_error(ec, "tls pipe");
  }
  ::BIO_set_data(in, this);
  ::BIO_set_data(out, this);
  ::SSL_set_bio(ssl_, in, out);
  out_[0].reserve(kTlsPipePiece + kRecordInFlight);
}

TlsPipe::TlsPipe(asio::any_io_executor executor, asio::ssl::context& ctx) : TlsPipe(tcp::socket(executor), ctx) {}

TlsPipe::~TlsPipe() {
  // Every operation has joined its lane before it ended: the lane is idle,
  // and its thread ends on its own.
  lane_.reset();
  ::SSL_free(ssl_);
}

error_code TlsPipe::failure(int ssl_error, unsigned long queued) const {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (queued != 0) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  return asio::ssl::error::unspecified_system_error;
}

error_code TlsPipe::end_of_stream() const {
  // Only a close alert makes the end of the stream a clean one.
  return (::SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) ? error_code(asio::error::eof)
                                                           : error_code(asio::ssl::error::stream_truncated);
}

TlsPipe::Chunk TlsPipe::take_chunk() {
  const std::lock_guard lock(inbox_mu_);
  if (!spare_.empty()) {
    Chunk c = std::move(spare_.back());
    spare_.pop_back();
    c.pos = c.end = 0;
    return c;
  }
  // No zero fill: the socket writes what is read.
  return Chunk{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kReadChunk]), 0, 0};
}

std::size_t TlsPipe::in_hand() const {
  const std::lock_guard lock(inbox_mu_);
  return in_hand_;
}

void TlsPipe::take_in(Chunk chunk) {
  if (chunk.end == 0) return;
  const std::lock_guard lock(inbox_mu_);
  in_hand_ += chunk.end - chunk.pos;
  inbox_.push_back(std::move(chunk));
}

asio::awaitable<error_code> TlsPipe::fill(Chunk& chunk) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk.bytes.get(), kReadChunk),
                                                  asio::as_tuple(asio::use_awaitable));
  chunk.pos = 0;
  chunk.end = ec ? 0 : n;
  co_return ec;
}

asio::awaitable<error_code> TlsPipe::fill() {
  Chunk chunk = take_chunk();
  const error_code ec = co_await fill(chunk);
  take_in(std::move(chunk));
  if (ec == asio::error::eof) co_return end_of_stream();
  co_return ec;
}

asio::awaitable<error_code> TlsPipe::flush(Sealed& sealed) {
  if (sealed.empty()) co_return error_code{};
  auto [ec, w] = co_await asio::async_write(socket_, asio::buffer(sealed.bytes.get(), sealed.size),
                                            asio::as_tuple(asio::use_awaitable));
  sealed.size = 0;
  co_return ec;
}

TlsPipe::Call TlsPipe::seal(const std::uint8_t* p, std::size_t n, Sealed& into) {
  sealing_ = &into;
  ::ERR_clear_error();
  Call c;
  c.result = ::SSL_write(ssl_, p, static_cast<int>(n));
  if (c.result <= 0) {
    c.ssl_error = ::SSL_get_error(ssl_, c.result);
    c.queued = ::ERR_get_error();
  }
  return c;
}

std::pair<std::size_t, TlsPipe::Call> TlsPipe::open_in_hand(std::uint8_t* p, std::size_t want) {
  std::size_t got = 0;
  Call c;
  while (got < want) {
    ::ERR_clear_error();
    const int ask = static_cast<int>(std::min<std::size_t>(want - got, INT_MAX));
    c.result = ::SSL_read(ssl_, p + got, ask);
    if (c.result <= 0) {
      c.ssl_error = ::SSL_get_error(ssl_, c.result);
      c.queued = ::ERR_get_error();
      break;
    }
    got += static_cast<std::size_t>(c.result);
  }
  return {got, c};
}

asio::awaitable<std::tuple<error_code>> TlsPipe::handshake(asio::ssl::stream_base::handshake_type type) {
  if (type == asio::ssl::stream_base::client)
    ::SSL_set_connect_state(ssl_);
  else
    ::SSL_set_accept_state(ssl_);
  for (;;) {
    ::ERR_clear_error();
    const int r = ::SSL_do_handshake(ssl_);
    const int e = r == 1 ? SSL_ERROR_NONE : ::SSL_get_error(ssl_, r);
    const unsigned long queued = ::ERR_get_error();
    // What the step produced goes out first: a flight, or the alert of a
    // failed handshake.
    if (auto ec = co_await flush(*sealing_)) co_return std::tuple{ec};
    if (r == 1) co_return std::tuple{error_code{}};
    if (e != SSL_ERROR_WANT_READ) co_return std::tuple{failure(e, queued)};
    if (auto ec = co_await fill()) co_return std::tuple{ec};
  }
}

// Anything the reads produce (a post-handshake reply) leaves with the next
// write: only writes touch the socket's sending side, so the two never
// interleave on it.
asio::awaitable<std::tuple<error_code, std::size_t>> TlsPipe::read_some(asio::mutable_buffer into) {
  auto* const p = static_cast<std::uint8_t*>(into.data());
  if (into.size() == 0) co_return std::tuple{error_code{}, std::size_t{0}};
  for (;;) {
    auto [got, c] = open_in_hand(p, into.size());
    // What was read comes first; an end or an error shows on the next read.
    if (got > 0) co_return std::tuple{error_code{}, got};
    if (c.ssl_error != SSL_ERROR_WANT_READ) co_return std::tuple{failure(c.ssl_error, c.queued), std::size_t{0}};
    if (auto ec = co_await fill()) co_return std::tuple{ec, std::size_t{0}};
  }
}

asio::awaitable<std::tuple<error_code, std::size_t>> TlsPipe::read(asio::mutable_buffer into, Progress progress) {
  auto* const p = static_cast<std::uint8_t*>(into.data());
  const std::size_t want = into.size();
  if (want >= kLaneFrom && !lane_) lane_ = Lane::start(socket_.get_executor());
  if (!lane_ || want < kLaneFrom) {
    std::size_t got = 0;
    while (got < want) {
      auto [ec, n] = co_await read_some(asio::buffer(p + got, want - got));
      got += n;
      if (ec) co_return std::tuple{ec, got};
      if (progress) progress();
    }
    co_return std::tuple{error_code{}, got};
  }
  // The lane opens the records in hand as they come while this task keeps
  // the socket read, a little ahead of it; but only while more is needed
  // whatever the records in hand hold: a read the peer has nothing more for
  // would wait for ever.
  // From the hand-over to the join nothing here may throw: the lane works on
  // the caller's buffer until then, and an unwinding frame could only wait
  // for it by blocking a runtime thread, the one its release may need. A
  // cancellation that came while no wait was pending would make the next
  // co_await throw; it is read as a value instead.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cancel = co_await asio::this_coro::cancellation_state;
  OpenRun run;
  lane_->run([this, &run, p, want] {
    std::unique_lock lock(inbox_mu_);
    for (;;) {
      const std::size_t at = run.opened;
      lock.unlock();
      // A record at a time, so that what the task sees opened lags what the
      // lane took from the inbox by one record at most.
      ::ERR_clear_error();
      const int r = ::SSL_read(ssl_, p + at, static_cast<int>(std::min<std::size_t>(want - at, INT_MAX)));
      Call c{r, 0, 0};
      if (r <= 0) {
        c.ssl_error = ::SSL_get_error(ssl_, r);
        c.queued = ::ERR_get_error();
      }
      lock.lock();
      if (r > 0) {
        run.opened += static_cast<std::size_t>(r);
        if (run.opened == want || run.stop) break;
        if (!run.until_end && in_hand_ < kLanePiece) lane_->ring(run.waiting);
        continue;
      }
      if (c.ssl_error != SSL_ERROR_WANT_READ) {
        run.failed = c;
        break;
      }
      // Nothing whole left: wait for the socket's next bytes.
      run.starved = true;
      lane_->ring(run.waiting);
      run.cv.wait(lock, [&] { return in_hand_ > 0 || run.ended || run.stop; });
      run.starved = false;
      if (in_hand_ == 0 || run.stop) break;
    }
    run.done = true;
    lane_->ring(run.waiting);
  });
  StopsOpen stops{run, inbox_mu_, lane_.get()};
  auto given_up = [&] {
    const std::lock_guard lock(inbox_mu_);
    return std::tuple{error_code(asio::error::operation_aborted), run.opened};
  };
  std::optional<std::tuple<error_code, std::size_t>> abandoned;
  error_code read_ec;
  for (;;) {
    // A short wait at most: the lane opens what is in hand faster than the
    // socket brings it. Near the end the lane goes on alone until it is
    // through or starved.
    const bool on = co_await lane_->until(inbox_mu_, run.waiting, [&] {
      if (run.done || run.starved) return true;
      run.until_end = in_hand_ < kLanePiece && in_hand_ + 2 * kRecordInFlight >= want - run.opened;
      return in_hand_ < kLanePiece && !run.until_end;
    });
    if (!on) {
      abandoned = given_up();
      break;
    }
    {
      const std::lock_guard lock(inbox_mu_);
      if (run.done) break;
    }
    if (cancel.cancelled() != asio::cancellation_type::none) {
      abandoned = given_up();
      break;
    }
    Chunk chunk = take_chunk();
    read_ec = co_await fill(chunk);
    const bool came = chunk.end > 0;
    {
      const std::lock_guard lock(inbox_mu_);
      if (came) {
        in_hand_ += chunk.end;
        inbox_.push_back(std::move(chunk));
        // Whether the lane still wants more is its to say again: until then
        // the socket is not read on its account.
        run.starved = false;
      }
      if (read_ec) run.ended = true;
    }
    run.cv.notify_all();
    if (came && progress) progress();
    if (read_ec) break;
  }
  // A cancelled socket read: the lane is only waited out.
  if (!abandoned && read_ec == asio::error::operation_aborted) abandoned = given_up();
  if (!abandoned) {
    const bool through = co_await lane_->until(inbox_mu_, run.waiting, [&] { return run.done; });
    if (!through) abandoned = given_up();
  }
  stops.stop();
  co_await lane_->join();
  stops.joined = true;
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (abandoned) co_return *abandoned;
  std::size_t got = 0;
  std::optional<Call> failed;
  {
    const std::lock_guard lock(inbox_mu_);
    got = run.opened;
    failed = run.failed;
  }
  if (failed) co_return std::tuple{failure(failed->ssl_error, failed->queued), got};
  if (read_ec == asio::error::eof) read_ec = end_of_stream();
  if (got < want) co_return std::tuple{read_ec ? read_ec : error_code(asio::ssl::error::stream_truncated), got};
  co_return std::tuple{error_code{}, got};
}

asio::awaitable<std::tuple<error_code, std::size_t>> TlsPipe::write(asio::const_buffer bytes, Progress progress) {
  const auto* const p = static_cast<const std::uint8_t*>(bytes.data());
  const std::size_t total = bytes.size();
  if (total == 0) co_return std::tuple{error_code{}, std::size_t{0}};
  if (total >= kLaneFrom && !lane_) lane_ = Lane::start(socket_.get_executor());
  // Pieces grow up to kLanePiece: the first, sealed here before anything can
  // go out, stays small.
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // offset, length
  for (std::size_t at = 0, piece = kTlsPipePiece; at < total; piece = std::min(2 * piece, kLanePiece)) {
    pieces.emplace_back(at, std::min(piece, total - at));
    at += pieces.back().second;
  }
  // Sealed bytes a read left (a post-handshake reply) go out first, in the
  // buffer that is sent next.
  const auto first = static_cast<std::size_t>(sealing_ - &out_[0]);
  auto buffer = [&](std::size_t k) -> Sealed& { return out_[(first + k) % kRing]; };
  auto sealed_end = [&](std::size_t k) { return pieces[k].first + pieces[k].second; };
  std::size_t done = 0;  // bytes of `bytes` out on the socket

  if (!lane_ || pieces.size() == 1) {
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const Call c = seal(p + pieces[k].first, pieces[k].second, buffer(k));
      if (c.result <= 0) {
        co_await flush(buffer(k));
        co_return std::tuple{failure(c.ssl_error, c.queued), done};
      }
      if (auto ec = co_await flush(buffer(k))) co_return std::tuple{ec, done};
      done = sealed_end(k);
      if (progress) progress();
    }
    sealing_ = &buffer(pieces.size());
    co_return std::tuple{error_code{}, done};
  }

  const Call c0 = seal(p, pieces[0].second, buffer(0));
  if (c0.result <= 0) {
    co_await flush(buffer(0));
    co_return std::tuple{failure(c0.ssl_error, c0.queued), done};
  }
  // As the read's: nothing here throws from the hand-over to the join.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  // The lane seals the pieces after the first into the ring, as far ahead
  // of the socket as the ring allows, while this task sends them in order.
  SealRun run;
  run.sealed = 1;
  lane_->run([this, &run, &pieces, &buffer, p] {
    for (std::size_t k = 1; k < pieces.size(); ++k) {
      {
        std::unique_lock lock(run.mu);
        run.cv.wait(lock, [&] { return run.stop || k - run.sent < kRing; });
        if (run.stop) return;
      }
      buffer(k).reserve(pieces[k].second + pieces[k].second / 512 + 1024);
      const Call c = seal(p + pieces[k].first, pieces[k].second, buffer(k));
      {
        std::lock_guard lock(run.mu);
        if (c.result <= 0)
          run.failed = c;
        else
          run.sealed = k + 1;
        lane_->ring(run.waiting);
      }
      if (c.result <= 0) return;
    }
  });
  StopsRun stops{run, lane_.get()};
  std::optional<std::tuple<error_code, std::size_t>> ended;  // before the last piece went
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    std::optional<Call> failed;
    // The lane is at most one piece behind here: it seals faster than the
    // socket takes the pieces.
    if (!co_await lane_->until(run.mu, run.waiting, [&] { return run.sealed > k || run.failed.has_value(); })) {
      ended = std::tuple{error_code(asio::error::operation_aborted), done};
      break;
    }
    {
      const std::lock_guard lock(run.mu);
      if (run.sealed <= k) failed = run.failed;
    }
    if (failed) {
      co_await flush(buffer(k));
      ended = std::tuple{failure(failed->ssl_error, failed->queued), done};
      break;
    }
    if (auto ec = co_await flush(buffer(k))) {
      ended = std::tuple{ec, done};
      break;
    }
    done = sealed_end(k);
    {
      std::lock_guard lock(run.mu);
      run.sent = k + 1;
    }
    run.cv.notify_all();
    if (progress) progress();
  }
  stops.stop();
  co_await lane_->join();
  stops.joined = true;
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (ended) co_return *ended;
  sealing_ = &buffer(pieces.size());
  co_return std::tuple{error_code{}, done};
}

asio::awaitable<std::tuple<error_code>> TlsPipe::shutdown() {
  for (;;) {
    ::ERR_clear_error();
    const int r = ::SSL_shutdown(ssl_);
    const int e = r == 1 ? SSL_ERROR_NONE : r == 0 ? SSL_ERROR_WANT_READ : ::SSL_get_error(ssl_, r);
    const unsigned long queued = ::ERR_get_error();
    if (auto ec = co_await flush(*sealing_)) co_return std::tuple{ec};
    if (r == 1) co_return std::tuple{error_code{}};
    if (e != SSL_ERROR_WANT_READ) co_return std::tuple{failure(e, queued)};
    if (auto ec = co_await fill()) co_return std::tuple{ec};
  }
}

}  // namespace pn::transports::lan
