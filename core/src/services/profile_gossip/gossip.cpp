#include "services/profile_gossip/gossip.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "domain/panic.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::profile_gossip {

namespace {

namespace asio = boost::asio;
constexpr std::int64_t kBudgetMs = std::chrono::duration_cast<std::chrono::milliseconds>(kGossipBudget).count();
// How often a waiting caller looks at the clock: the clock may be moved by
// hand, and a result wakes the caller at once.
constexpr auto kWaitTick = std::chrono::milliseconds(20);

void spawn_detached(std::string name, std::function<void()> body) {
  auto thread = spawn_os_thread(std::move(name), std::move(body));
  if (!thread) panic("failed to spawn thread");
  thread->detach();
}

}  // namespace

// The one-slot result channel between a caller and its worker.
struct ProfileGossip::Slot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Status> result;
  std::int64_t arrived_ms = 0;  // on the service's clock
  bool worker_ended = false;
};

ProfileGossip::ProfileGossip(std::shared_ptr<GossipHost> host, std::shared_ptr<SafeRuntime> runtime,
                             std::shared_ptr<Clock> clock, crypto::RandomSource& random,
                             std::shared_ptr<ChangeInbox> changes)
    : host_(std::move(host)),
      runtime_(std::move(runtime)),
      clock_(std::move(clock)),
      random_(random),
      changes_(changes ? std::move(changes) : std::make_shared<ChangeInbox>()) {}

// The account services queue their changes before this service exists, so
// the change thread waits from the start rather than from the first change.
void ProfileGossip::start() {
  stopped_.store(false);
  auto ch = changes_->open();
  spawn_detached("pn-gossip-queue", [self = weak_from_this(), ch, host = host_, clock = clock_] {
    change_thread(self, ch, host, clock);
  });
}

// The change thread ends once its queue's sender is gone: dropped here, it
// does not outlive the session waiting for changes that no longer come.
void ProfileGossip::stop() {
  stopped_.store(true);
  changes_->close();
}

void ProfileGossip::gossip_once_with_peer(const std::string& device_id) {
  if (!live() || device_id.empty()) return;
  // Every advert of a device comes here: one already greeted costs no roster check.
  if (gossiped_.lock()->contains(device_id)) return;
  if (!host_->check_sibling(device_id)) return;
  if (!gossiped_.lock()->insert(device_id).second) return;
  spawn_detached("pn-gossip-greet", [weak = weak_from_this(), device_id] { greet_sibling(weak, device_id); });
}

void ProfileGossip::forget_gossiped_peer(const std::string& device_id) { gossiped_.lock()->erase(device_id); }

bool ProfileGossip::gossiped(const std::string& device_id) { return gossiped_.lock()->contains(device_id); }

void ProfileGossip::greet_sibling(std::weak_ptr<ProfileGossip> weak, std::string device_id) {
  auto self = weak.lock();
  if (!self || !self->live()) return;
  if (auto healed = self->host_->seed_epoch_exchange(device_id); !healed)
    log::debug(log_targets::svc_account, {{"peer", device_id}}, "seed-epoch heal failed: {}", healed.error().message());
  if (auto r = self->gossip_with_peer(device_id); !r)
    log::debug(log_targets::svc_account, {{"peer", device_id}}, "auto profile gossip failed: {}", r.error().message());
}

Status ProfileGossip::gossip_with_peer(const std::string& device_id) {
  async_runtime::refuse_on_runtime_worker("a profile gossip exchange");
  auto slot = std::make_shared<Slot>();
  const std::int64_t deadline = clock_->monotonic_ms() + kBudgetMs;
  spawn_detached("pn-gossip", [weak = weak_from_this(), slot, device_id] { exchange_worker(weak, slot, device_id); });
  std::unique_lock lock(slot->mutex);
  while (!slot->worker_ended && clock_->monotonic_ms() < deadline) slot->changed.wait_for(lock, kWaitTick);
  // Judged by when the result came, not when this thread woke to it.
  if (slot->result && slot->arrived_ms < deadline) return std::move(*slot->result);
  return fail(ErrorKind::Transport, "profile gossip: peer {} did not reach + complete the exchange in {}", device_id,
              short_duration(kGossipBudget));
}

void ProfileGossip::exchange_worker(std::weak_ptr<ProfileGossip> weak, std::shared_ptr<Slot> slot,
                                    std::string device_id) {
  std::optional<Status> result;
  std::int64_t arrived_ms = 0;
  if (auto self = weak.lock(); self && self->live()) {
    result = self->exchange(device_id);
    arrived_ms = self->clock_->monotonic_ms();
  }
  std::lock_guard lock(slot->mutex);
  // Past the caller's wait nobody reads it; the merge above stands.
  slot->result = std::move(result);
  slot->arrived_ms = arrived_ms;
  slot->worker_ended = true;
  slot->changed.notify_all();
}

Status ProfileGossip::exchange(const std::string& device_id) {
  // After the stop the session's runtime may be ending: nothing more waits on it.
  if (!live()) return fail(PnError::cancelled());
  const std::int64_t start = clock_->monotonic_ms();
  auto anchor = host_->dial(device_id);
  if (!anchor) return fail(anchor.error());
  if (!live()) return fail(PnError::cancelled());
  const std::int64_t remaining = std::max<std::int64_t>(0, kBudgetMs - (clock_->monotonic_ms() - start));
  auto me = host_->identity();
  if (!me) return fail(me.error());
  auto run = run_within_budget(*anchor, std::move(*me), local_profile_snapshot(), *clock_,
                               std::chrono::milliseconds(remaining), device_id, random_);
  auto got = runtime_->block_on(std::move(run));
  if (!got) return fail(got.error());
  if (got->peer_device_id != device_id) return fail(ErrorKind::Protocol, "gossip: peer identity mismatch");
  return apply_profile_sync(device_id, got->fields);
}

void ProfileGossip::queue_change(std::string name) {
  if (!live()) return;
  changes_->queue_change(std::move(name));
}

void ProfileGossip::change_thread(std::weak_ptr<ProfileGossip> self, std::shared_ptr<GossipChannel> ch,
                                  std::shared_ptr<GossipHost> host,
                                  std::shared_ptr<Clock> clock) {
  for (;;) {
    auto first = ch->recv();
    if (!first) break;
    std::vector<std::string> burst{std::move(*first)};
    clock->sleep_blocking_until(clock->monotonic_ms() + kGossipBurstMs);
    for (auto& n : ch->drain()) {
      if (std::find(burst.begin(), burst.end(), n) == burst.end()) burst.push_back(std::move(n));
    }
    // Each exchange may wait its whole budget, and the session may close meanwhile.
    auto walk = host->change_walk();
    if (!walk || (!walk->exchange && self.expired())) break;
    log::debug(log_targets::svc_account, {{"fields", std::to_string(burst.size())}},
               "profile gossip: coalesced change burst, walking the roster once");
    for (const auto& peer : walk->peers) {
      Status r = walk->exchange ? walk->exchange(peer) : [&]() -> Status {
        auto gossip = self.lock();
        if (!gossip) return fail(PnError::cancelled());
        return gossip->gossip_with_peer(peer);
      }();
      if (!r) log::debug(log_targets::svc_account, {{"peer", peer}}, "profile gossip failed: {}", r.error().message());
    }
  }
  ch->close_receiver();
}

Fields ProfileGossip::local_profile_snapshot() { return to_wire(host_->profile().gossip_selection()); }

Status ProfileGossip::apply_profile_sync(const std::string& sender, const Fields& fields) {
  if (!host_->check_sibling(sender))
    return fail(ErrorKind::Protocol, "profile-sync rejected: sender is not a same-account roster member");
  const std::int64_t now = clock_->unix_now_ms() / 1000;
  const auto entries = from_wire(fields);
  auto changed = host_->change_link([&](LinkState& link) {
    if (link.profile.merge_entries(entries, now).empty()) return false;
    link.refresh_from_profile();
    return true;
  });
  if (!changed) return fail(changed.error());
  if (*changed) host_->profile_changed();
  return {};
}

asio::awaitable<Status> ProfileGossip::answer_profile_sync(ControlTransportHandle sealed, std::string sender,
                                                           control::ProfileSync message) {
  if (auto applied = apply_profile_sync(sender, message.fields); !applied) co_return fail(applied.error());
  auto send = send_boxed(sealed, ControlMessage(control::ProfileSync{local_profile_snapshot()}));
  co_return co_await std::move(send);
}

}  // namespace pn::profile_gossip
