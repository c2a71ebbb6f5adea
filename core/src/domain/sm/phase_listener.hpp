#pragma once
// Peer phase publication: the process-wide slot holding at most one phase
// listener (the sending end of an unbounded queue). Changes of the
// peer_transfer table and BLE link states are pushed through it; the
// receiving end belongs to the desktop, which turns records into UI events.
// Pushing never blocks; a record pushed after the receiver is gone is dropped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pn::sm {

enum class PeerPhase : std::uint8_t { Idle, Negotiating, AwaitingConsent, Active };

// "idle", "negotiating", "awaiting-consent", "active".
std::string_view peer_phase_text(PeerPhase phase);

struct TransferPhaseRecord {
  std::string peer_device_id;
  PeerPhase phase;
  std::uint64_t generation;
  bool operator==(const TransferPhaseRecord&) const = default;
};

struct LinkStateRecord {
  std::string peer_device_id;
  std::string link_state;  // the BLE control wire's state text
  std::uint64_t generation;
  bool operator==(const LinkStateRecord&) const = default;
};

using PhaseRecord = std::variant<TransferPhaseRecord, LinkStateRecord>;

namespace detail {
struct PhaseChannel;
}

// The sending end; copies share the queue.
class PeerPhaseListener {
 public:
  PeerPhaseListener(const PeerPhaseListener& other);
  PeerPhaseListener& operator=(const PeerPhaseListener& other);
  PeerPhaseListener(PeerPhaseListener&& other) noexcept = default;
  PeerPhaseListener& operator=(PeerPhaseListener&& other) noexcept;
  ~PeerPhaseListener();

  // False when the receiving end is gone (the record is dropped).
  bool push(PhaseRecord record) const;

 private:
  friend std::pair<PeerPhaseListener, class PhaseReceiver> phase_channel();
  explicit PeerPhaseListener(std::shared_ptr<detail::PhaseChannel> ch);
  void release();
  std::shared_ptr<detail::PhaseChannel> ch_;
};

class PhaseReceiver {
 public:
  PhaseReceiver(PhaseReceiver&&) noexcept = default;
  PhaseReceiver& operator=(PhaseReceiver&&) noexcept;
  ~PhaseReceiver();

  std::optional<PhaseRecord> try_recv();
  // Waits for the next record; nothing once every sending end is gone and
  // the queue is empty.
  std::optional<PhaseRecord> recv();
  std::vector<PhaseRecord> drain();
  // Waits at most `limit` for the next record; nothing on time-out or once
  // the channel is closed (is_closed() tells which).
  std::optional<PhaseRecord> recv_for(std::chrono::milliseconds limit);
  // Every sending end is gone and nothing is queued: no record will come.
  bool is_closed();

 private:
  friend std::pair<PeerPhaseListener, PhaseReceiver> phase_channel();
  explicit PhaseReceiver(std::shared_ptr<detail::PhaseChannel> ch) : ch_(std::move(ch)) {}
  void close();
  std::shared_ptr<detail::PhaseChannel> ch_;
};

std::pair<PeerPhaseListener, PhaseReceiver> phase_channel();

// The slot: replaces the listener (an empty value clears it).
void set_phase_listener(std::optional<PeerPhaseListener> listener);
// Hands a record to the listener in the slot, if any.
void publish_phase_record(PhaseRecord record);

// The process-wide generation counter shared by phase and link-state
// records; the first value is 1.
std::uint64_t next_phase_generation();

// For the BLE control wire: a link-state record with the next generation.
void publish_link_state(std::string peer_device_id, std::string link_state);

}  // namespace pn::sm
