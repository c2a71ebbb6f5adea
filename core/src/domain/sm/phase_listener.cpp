#include "domain/sm/phase_listener.hpp"

#include <atomic>

namespace pn::sm {

namespace detail {
struct PhaseChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<PhaseRecord> records;
  bool receiver_alive = true;
  std::size_t senders = 0;
};
}  // namespace detail

std::string_view peer_phase_text(PeerPhase phase) {
  switch (phase) {
    case PeerPhase::Idle: return "idle";
    case PeerPhase::Negotiating: return "negotiating";
    case PeerPhase::AwaitingConsent: return "awaiting-consent";
    case PeerPhase::Active: return "active";
  }
  return "idle";
}

PeerPhaseListener::PeerPhaseListener(std::shared_ptr<detail::PhaseChannel> ch) : ch_(std::move(ch)) {
  std::lock_guard lock(ch_->mutex);
  ++ch_->senders;
}

PeerPhaseListener::PeerPhaseListener(const PeerPhaseListener& other) : ch_(other.ch_) {
  if (ch_) {
    std::lock_guard lock(ch_->mutex);
    ++ch_->senders;
  }
}

PeerPhaseListener& PeerPhaseListener::operator=(const PeerPhaseListener& other) {
  if (this != &other) {
    PeerPhaseListener copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PeerPhaseListener& PeerPhaseListener::operator=(PeerPhaseListener&& other) noexcept {
  if (this != &other) {
    release();
    ch_ = std::move(other.ch_);
  }
  return *this;
}

PeerPhaseListener::~PeerPhaseListener() { release(); }

void PeerPhaseListener::release() {
  if (!ch_) return;
  {
    std::lock_guard lock(ch_->mutex);
    --ch_->senders;
  }
  ch_->ready.notify_all();
  ch_.reset();
}

bool PeerPhaseListener::push(PhaseRecord record) const {
  if (!ch_) return false;
  {
    std::lock_guard lock(ch_->mutex);
    if (!ch_->receiver_alive) return false;
    ch_->records.push_back(std::move(record));
  }
  ch_->ready.notify_one();
  return true;
}

PhaseReceiver& PhaseReceiver::operator=(PhaseReceiver&& other) noexcept {
  if (this != &other) {
    close();
    ch_ = std::move(other.ch_);
  }
  return *this;
}

PhaseReceiver::~PhaseReceiver() { close(); }

void PhaseReceiver::close() {
  if (!ch_) return;
  std::lock_guard lock(ch_->mutex);
  ch_->receiver_alive = false;
  ch_->records.clear();
}

std::optional<PhaseRecord> PhaseReceiver::try_recv() {
  std::lock_guard lock(ch_->mutex);
  if (ch_->records.empty()) return std::nullopt;
  PhaseRecord r = std::move(ch_->records.front());
  ch_->records.pop_front();
  return r;
}

std::optional<PhaseRecord> PhaseReceiver::recv() {
  std::unique_lock lock(ch_->mutex);
  ch_->ready.wait(lock, [&] { return !ch_->records.empty() || ch_->senders == 0; });
  if (ch_->records.empty()) return std::nullopt;
  PhaseRecord r = std::move(ch_->records.front());
  ch_->records.pop_front();
  return r;
}

std::optional<PhaseRecord> PhaseReceiver::recv_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(ch_->mutex);
  ch_->ready.wait_for(lock, limit, [&] { return !ch_->records.empty() || ch_->senders == 0; });
  if (ch_->records.empty()) return std::nullopt;
  PhaseRecord r = std::move(ch_->records.front());
  ch_->records.pop_front();
  return r;
}

bool PhaseReceiver::is_closed() {
  std::lock_guard lock(ch_->mutex);
  return ch_->senders == 0 && ch_->records.empty();
}

std::vector<PhaseRecord> PhaseReceiver::drain() {
  std::lock_guard lock(ch_->mutex);
  std::vector<PhaseRecord> out(std::make_move_iterator(ch_->records.begin()),
                               std::make_move_iterator(ch_->records.end()));
  ch_->records.clear();
  return out;
}

std::pair<PeerPhaseListener, PhaseReceiver> phase_channel() {
  auto ch = std::make_shared<detail::PhaseChannel>();
  return {PeerPhaseListener(ch), PhaseReceiver(ch)};
}

namespace {

struct Slot {
  std::mutex mutex;
  std::optional<PeerPhaseListener> listener;
};

Slot& slot() {
  static auto* s = new Slot();
  return *s;
}

}  // namespace

void set_phase_listener(std::optional<PeerPhaseListener> listener) {
  std::optional<PeerPhaseListener> old;
  {
    std::lock_guard lock(slot().mutex);
    old = std::exchange(slot().listener, std::move(listener));
  }
}

void publish_phase_record(PhaseRecord record) {
  std::optional<PeerPhaseListener> listener;
  {
    std::lock_guard lock(slot().mutex);
    listener = slot().listener;
  }
  if (listener) listener->push(std::move(record));
}

std::uint64_t next_phase_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

void publish_link_state(std::string peer_device_id, std::string link_state) {
  publish_phase_record(LinkStateRecord{std::move(peer_device_id), std::move(link_state), next_phase_generation()});
}

}  // namespace pn::sm
