#pragma once
// The presence heartbeat: while presence is on, one task pings the account
// server (with this device's sealed LAN candidate), hands what the answer
// carries to whoever takes it, and waits 18-22 s, longer after failures, or
// until an offer or mailbox notice rings its wake-up.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/async_runtime/join_handle.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/friend_event_listener.hpp"
#include "ports/transfer_offer_listener.hpp"
#include "session/account_server/clients.hpp"
#include "services/account_link/link_book.hpp"
#include "session/peers/peers.hpp"
#include "session/signal/heartbeat_books.hpp"
#include "wires/server_api/ops_presence.hpp"

namespace pn {
class HealingServerApi;
}
namespace pn::signalling {
class OfferNotify;
}

namespace pn::heartbeat {

inline constexpr std::string_view kTarget = "pn::svc::presence";
inline constexpr std::string_view kPingPath = "/api/v1/presence/ping";
inline constexpr std::size_t kCandidateCap = 256;
inline constexpr std::size_t kMaxRequestIdBytes = 128;

struct Signer {
  std::string account_id;
  std::string device_id;
  crypto::SecretKey32 seed;
};

// The delay before the next beat: 2^(failed-1) x 20 s, at most 300 s, less
// 2 s, plus the jitter (0 to 4000 ms).
std::int64_t delay_ms(std::uint32_t failed, std::uint16_t random);

// What the heartbeat asks of the signal service around it; the server and
// the account link it takes from the account server.
class HeartbeatHost {
 public:
  virtual ~HeartbeatHost() = default;
  // False once the signal service stopped.
  virtual bool alive() = 0;
  virtual bool presence_online() = 0;
  virtual std::optional<Signer> signer() = 0;
  virtual void release_deferred_revocations() = 0;
  // This device's current LAN IPv4 address.
  virtual std::optional<boost::asio::ip::address_v4> lan_ipv4() = 0;
  // The account's key material (the same on every device of the account).
  virtual std::optional<crypto::SecretKey32> account_key_material() = 0;
  virtual void reconcile_same_account_presence() = 0;
  virtual void apply_same_account_online(const std::vector<std::string>& ids) = 0;
  // Friends' presence and pending offers go to the friends and offer
  // services; false when no such service takes them in this session.
  virtual bool take_friend_presence(const server_api::FriendPresence& entry) = 0;
  virtual bool take_pending_offer(const server_api::PendingOffer& offer) = 0;
  virtual std::shared_ptr<TransferOfferListener> offer_listener() = 0;
  virtual std::shared_ptr<FriendEventListener> friend_event_listener() = 0;
  // The roster refresh; blocks, never on a runtime thread.
  virtual Status refresh_roster() = 0;
};

class Heartbeat : public std::enable_shared_from_this<Heartbeat> {
 public:
  // Pings through `server`'s clients, keeps each success and the roster
  // version in `link`; the siblings' sealed LAN candidates it opens go to
  // `addresses`' book.
  Heartbeat(std::shared_ptr<Clock> clock, std::shared_ptr<SafeRuntime> runtime, crypto::RandomSource* random,
            std::shared_ptr<signalling::OfferNotify> wake, std::shared_ptr<HeartbeatHost> host,
            std::shared_ptr<account_server::ServerClients> server, std::shared_ptr<account_link::LinkBook> link,
            std::shared_ptr<peers::Addresses> addresses);
  ~Heartbeat();

  Status start();
  // Aborts the task and, off the runtime, waits for its end (a ping may be
  // out on the HTTP client's thread).
  void stop();
  // Aborts the task without waiting; stop() waits for it later.
  void abort();
  bool running();

  // What the friend send fills and the receipts drain.
  ReceiptBook& receipts() { return receipts_; }

  // One answer, applied in its order (the loop's step after a success).
  void apply(const server_api::PresencePing& ping);

 private:
  struct Task;
  static boost::asio::awaitable<void> run(std::weak_ptr<Heartbeat> weak, std::shared_ptr<HealingServerApi> client,
                                          Signer signer);
  std::optional<std::vector<std::uint8_t>> own_candidate(const Signer& signer);
  void apply_lan_candidates(const std::map<std::string, std::vector<std::uint8_t>>& candidates);
  void apply_roster_version(std::int64_t version);
  std::uint16_t jitter_source();

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<SafeRuntime> runtime_;
  crypto::RandomSource* const random_;
  const std::shared_ptr<signalling::OfferNotify> wake_;
  const std::shared_ptr<HeartbeatHost> host_;
  const std::shared_ptr<account_server::ServerClients> server_;
  const std::shared_ptr<account_link::LinkBook> link_;
  const std::shared_ptr<peers::Addresses> addresses_;

  Mutex<std::optional<JoinHandle<void>>> task_{"heartbeat lock"};
  Mutex<SeenSet> seen_mailbox_{"seen mailbox lock"};
  Mutex<SeenSet> seen_requests_{"seen friend requests lock"};
  ReceiptBook receipts_;
  DropLog drops_;
  const std::shared_ptr<std::atomic<bool>> roster_refetch_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace pn::heartbeat
