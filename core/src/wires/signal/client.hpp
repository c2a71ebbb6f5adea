#pragma once
// The signalling client: one registered WebSocket to the signalling server,
// kept up with keepalive pings, a half-open check and jittered exponential
// reconnects (waiting for the network instead while the device is offline).
// Its reader hands every frame to its owner: relay chunks to the relay
// transports, notices to the offer notifier, pushes to the push listener.
// Every timer runs on the injected clock; the jitter comes from the injected
// random source. Beast stays behind ws_conn.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "obs/log/repeated_warnings.hpp"
#include "platform/async_runtime/async_mutex.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/clock/clock.hpp"
#include "wires/signal/frame.hpp"
#include "wires/signal/ws_conn.hpp"

namespace pn::signalling {

inline constexpr std::string_view kLogTarget = "pn::wire::server_signal";
inline constexpr std::chrono::milliseconds kKeepaliveWindow{25'000};
inline constexpr std::chrono::milliseconds kAttemptBudget{10'000};
inline constexpr std::chrono::milliseconds kWriteDeadline{10'000};
inline constexpr std::chrono::milliseconds kBackoffStart{500};
inline constexpr std::chrono::milliseconds kBackoffCap{30'000};
inline constexpr std::size_t kErrorFieldChars = 64;
// Pushes waiting for the push task; the reader drops newer ones past it.
inline constexpr std::size_t kMaxQueuedPushes = 1024;
// Relayed chunks from a device nobody listens to are held this long, for
// this many senders and up to this much each, while the owner looks the
// sender up; a listener opened for it in time gets them first.
inline constexpr std::chrono::milliseconds kStrangerHold{30'000};
inline constexpr std::size_t kMaxStrangers = 8;
inline constexpr std::size_t kMaxStrangerChunks = 32;
inline constexpr std::size_t kMaxStrangerBytes = 256 * 1024;

// Told, off the reader's locks, of the first chunk a device nobody listens
// to relayed here while its chunks are held.
class RelayStrangers {
 public:
  virtual ~RelayStrangers() = default;
  virtual void unknown_sender(const std::string& device_id) = 0;
};

// What the reader hands the push listener of one push frame.
struct SignalPush {
  std::string t;
  std::string account;
  std::string from_account;
  std::string offer_id;
  std::string status;
  std::optional<std::vector<std::string>> online_devices;
  bool online = false;
  bool operator==(const SignalPush&) const = default;
};

// The push queue, bounded by count: a push past the cap is dropped (the
// reader warns). Closed by its receiving side; sends to a closed queue are
// dropped.
class PushQueue {
 public:
  enum class Sent : std::uint8_t { Taken, Full, Closed };
  Sent send(SignalPush push);
  // The next push, or nothing once closed (or the wait was cancelled).
  boost::asio::awaitable<std::optional<SignalPush>> recv();
  void close();
  std::size_t size();

 private:
  std::mutex mutex_;
  std::deque<SignalPush> items_;
  bool closed_ = false;
  async_runtime::Notify changed_;
};

// A notify-one signal that keeps one wake-up when nobody waits.
class OfferNotify {
 public:
  void notify_one();
  // True once a wake-up was taken; false when the wait was cancelled.
  boost::asio::awaitable<bool> wait();
  // Takes a stored wake-up without waiting.
  bool try_take();

 private:
  std::mutex mutex_;
  bool pending_ = false;
  async_runtime::Notify changed_;
};

// One item of a relay transport's queue: a chunk, or the peer-offline marker.
struct RelayItem {
  bool peer_offline = false;
  std::vector<std::uint8_t> chunk;
};

// A relay transport's queue. Bounded by bytes: a chunk that would take it
// past the cap is dropped with the rest of its message, and the next
// receive fails instead of handing out a broken message.
class RelayQueue {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
  enum class Offer : std::uint8_t { Taken, Dropped, Closed };
  Offer offer(RelayItem item);
  struct Next {
    enum class Kind : std::uint8_t { Item, Overflowed, Closed, Cancelled } kind = Kind::Closed;
    RelayItem item;
  };
  boost::asio::awaitable<Next> next();
  void close();

 private:
  std::mutex mutex_;
  std::deque<RelayItem> items_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool overflowed_ = false;   // the next receive fails
  bool skip_to_end_ = false;  // drop chunks until the broken message's last
  async_runtime::Notify changed_;
};

struct ClientOptions {
  std::shared_ptr<Clock> clock;
  crypto::RandomSource* random = nullptr;  // the OS source when null
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Checks the URL, makes the first connection attempt and, once it
  // registered, sends the friend presence subscription and starts the run
  // task on the calling coroutine's executor. Only a registered client is
  // returned.
  static boost::asio::awaitable<Result<std::shared_ptr<Client>>> start(std::string url, std::string device_id,
                                                                       crypto::SecretKey32 seed, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sets stopped and wakes every wait; the tasks end on their own.
  void stop();
  bool is_registered() const { return registered_.load(); }
  bool is_stopped() const { return stopped_.load(); }
  const std::string& url() const { return url_; }

  void set_friend_listener(std::vector<std::string> accounts, std::shared_ptr<PushQueue> queue);
  // The accounts whose presence the server is asked for, sent now when the
  // list changed and the client is registered (and after each reconnect).
  void follow_friend_presence(std::vector<std::string> accounts);
  void set_offer_notify(std::shared_ptr<OfferNotify> notify);
  void set_relay_strangers(std::shared_ptr<RelayStrangers> strangers);
  std::size_t held_strangers();

  // One text message on the current socket, within 10 s.
  boost::asio::awaitable<Status> send_frame(std::string text);
  // One relay chunk to a peer as a `send` frame.
  boost::asio::awaitable<Status> send_relay_chunk(std::string peer, std::vector<std::uint8_t> chunk);

  // The relay peers table (the relay transport's side of the client).
  struct Registration {
    std::uint64_t id = 0;
    std::shared_ptr<RelayQueue> queue;
  };
  Registration register_relay(const std::string& peer);
  void unregister_relay(const std::string& peer, std::uint64_t id);
  // Held by a relay send for the whole of one message, so two messages to
  // one peer never interleave their chunks.
  std::shared_ptr<async_runtime::AsyncMutex> peer_send_lock(const std::string& peer);
  std::size_t relay_peer_count();

  Clock& clock() const { return *clock_; }
  boost::asio::any_io_executor executor() const { return executor_; }

 private:
  Client(std::string url, std::string device_id, crypto::SecretKey32 seed, ClientOptions options,
         boost::asio::any_io_executor executor);

  struct Attempt;
  static boost::asio::awaitable<Result<std::shared_ptr<WsConn>>> connect_once(std::shared_ptr<Client> self);
  static boost::asio::awaitable<void> run(std::shared_ptr<Client> self, std::shared_ptr<WsConn> conn);
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<Client> self, std::shared_ptr<WsConn> conn);
  static boost::asio::awaitable<void> friend_presence_subscription(std::shared_ptr<Client> self);
  // Waits `d` or until stopped; false when stopped.
  boost::asio::awaitable<bool> sleep_unless_stopped(std::chrono::milliseconds d);
  boost::asio::awaitable<Status> write_on(std::shared_ptr<WsConn> conn, std::string text, bool ping);
  std::chrono::milliseconds jittered(std::chrono::milliseconds d);
  void install(std::shared_ptr<WsConn> conn);
  std::shared_ptr<WsConn> writer();
  void dispatch(Frame frame);
  void demux_deliver(const Frame& frame);
  void demux_peer_offline(const Frame& frame);

  const std::string url_;
  const std::string device_id_;
  const crypto::SecretKey32 seed_;
  const std::shared_ptr<Clock> clock_;
  crypto::RandomSource* const random_;
  const boost::asio::any_io_executor executor_;
  // What the reader warns of frame by frame, folded so a flood of frames is
  // not a flood of lines.
  log::RepeatedWarnings warnings_;

  std::atomic<bool> registered_{false};
  std::atomic<bool> stopped_{false};
  async_runtime::Notify stop_notify_;
  // The writer slot: held for one frame write; the socket under its own lock.
  async_runtime::AsyncMutex writer_slot_;
  Mutex<std::shared_ptr<WsConn>> writer_conn_{"signal writer lock"};

  // Chunks of one sender nobody listens to, in arrival order.
  struct Held {
    std::int64_t since_ms = 0;
    std::size_t bytes = 0;
    std::vector<std::vector<std::uint8_t>> chunks;
    bool full = false;
  };
  struct Peers {
    std::map<std::string, std::vector<Registration>> registered;
    std::map<std::string, Held> held;
  };
  // Held (the sender's first, or a later one), or dropped (no room).
  enum class Hold : std::uint8_t { First, Kept, Dropped };
  Hold hold(Peers& peers, const std::string& from, std::vector<std::uint8_t> chunk);

  Mutex<Peers> peers_{"signal peers lock"};
  Mutex<std::shared_ptr<RelayStrangers>> strangers_{"relay strangers lock"};
  std::atomic<std::uint64_t> next_registration_{1};
  Mutex<std::map<std::string, std::weak_ptr<async_runtime::AsyncMutex>>> send_locks_{"signal send locks lock"};

  Mutex<std::vector<std::string>> friend_accounts_{"friend accounts lock"};
  Mutex<std::shared_ptr<PushQueue>> friend_tx_{"friend tx lock"};
  Mutex<std::optional<SignalPush>> latch_{"latch lock"};
  Mutex<std::shared_ptr<OfferNotify>> offer_notify_{"offer notify lock"};
};

}  // namespace pn::signalling
