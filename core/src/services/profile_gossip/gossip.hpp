#pragma once
// Profile gossip between two devices of one account on the local network: a
// sibling first met in a session is greeted (the seed-epoch exchange, then
// one profile-sync exchange), and each local profile change is exchanged
// with every sibling. Both ends merge the other's fields with the one
// profile merge rule and save through the link's one writer.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "services/profile_gossip/change_queue.hpp"
#include "services/profile_gossip/exchange.hpp"

namespace pn {
class SafeRuntime;
}

namespace pn::profile_gossip {

inline constexpr std::chrono::seconds kGossipBudget{10};

// One walk of a local change: the devices it goes to, and the exchange
// with each, which holds nothing of the session while it waits; none:
// this service's own `gossip_with_peer`.
struct ChangeWalk {
  std::vector<std::string> peers;
  std::function<Status(const std::string&)> exchange;
};

// What gossip asks of the session.
class GossipHost {
 public:
  virtual ~GossipHost() = default;
  // Ok when the device is another, not revoked device of this account's roster.
  virtual Status check_sibling(const std::string& device_id) = 0;
  // A control transport to the sibling's LAN anchor (blocking).
  virtual Result<ControlTransportHandle> dial(const std::string& device_id) = 0;
  virtual Result<outbound::KexIdentity> identity() = 0;
  // The saved link's profile fields.
  virtual ProfileFields profile() = 0;
  // Through the link's one writer: true when `change` changed the link and it was saved.
  virtual Result<bool> change_link(const std::function<bool(LinkState&)>& change) = 0;
  // Tells the page the profile changed.
  virtual void profile_changed() = 0;
  // The seed-epoch exchange with the sibling, blocking (the greeting runs it first).
  virtual Status seed_epoch_exchange(const std::string& device_id) = 0;
  // The walk of a local change; nothing once the session is gone.
  virtual std::optional<ChangeWalk> change_walk() = 0;
};

class ProfileGossip : public std::enable_shared_from_this<ProfileGossip> {
 public:
  // `changes`: the local changes the account services queue (none: its own).
  ProfileGossip(std::shared_ptr<GossipHost> host, std::shared_ptr<SafeRuntime> runtime, std::shared_ptr<Clock> clock,
                crypto::RandomSource& random = crypto::os_random(), std::shared_ptr<ChangeInbox> changes = nullptr);

  // The change thread starts here. After the stop the threads end at their
  // next check and nothing new starts.
  void start();
  void stop();

  // Greets a sibling the first time it is met in this session, on a thread
  // of its own; anything that is not another device of this account is skipped.
  void gossip_once_with_peer(const std::string& device_id);
  // Its link went away: the next meeting greets again.
  void forget_gossiped_peer(const std::string& device_id);
  bool gossiped(const std::string& device_id);

  // One exchange on a worker thread; the caller waits at most the budget,
  // so never on a runtime worker (the process ends there). A worker that
  // finishes later still merges what it got.
  Status gossip_with_peer(const std::string& device_id);
  // Queues a changed field for the change thread, which tells every
  // sibling once per burst.
  void queue_change(std::string name);

  // The fields this device sends (at most 64).
  Fields local_profile_snapshot();
  // Merges a sibling's fields and saves them when any changed.
  Status apply_profile_sync(const std::string& sender, const Fields& fields);
  // The responder: merge the sender's fields, then answer with ours.
  boost::asio::awaitable<Status> answer_profile_sync(ControlTransportHandle sealed, std::string sender,
                                                     control::ProfileSync message);

 private:
  struct Slot;
  bool live() const { return !stopped_.load(); }
  static void change_thread(std::weak_ptr<ProfileGossip> self, std::shared_ptr<GossipChannel> ch,
                            std::shared_ptr<GossipHost> host,
                            std::shared_ptr<Clock> clock);
  static void greet_sibling(std::weak_ptr<ProfileGossip> weak, std::string device_id);
  static void exchange_worker(std::weak_ptr<ProfileGossip> weak, std::shared_ptr<Slot> slot, std::string device_id);
  Status exchange(const std::string& device_id);

  const std::shared_ptr<GossipHost> host_;
  const std::shared_ptr<SafeRuntime> runtime_;
  const std::shared_ptr<Clock> clock_;
  crypto::RandomSource& random_;
  std::atomic<bool> stopped_{true};
  Mutex<std::set<std::string>> gossiped_{"gossiped peers lock"};
  const std::shared_ptr<ChangeInbox> changes_;
};

}  // namespace pn::profile_gossip
