#pragma once
// The sealed control frame: a 12-byte header ("PS", version 1, the sender's
// direction byte, its 64-bit send counter big-endian) and the
// ChaCha20-Poly1305 ciphertext of one control line with its tag. The nonce is
// the direction byte, three zero bytes and the counter bytes; the header is
// the associated data. Also the per-connection seal state and its 64-counter
// anti-replay window.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"

namespace pn::control_seal {

inline constexpr std::size_t kHeaderLen = 12;
inline constexpr std::size_t kMinFrameLen = kHeaderLen + crypto::aead::kTagLen;  // an empty plaintext
inline constexpr std::uint8_t kFrameVersion = 1;
inline constexpr std::size_t kReplayWindowBits = 64;

// Whether the bytes start like a frame: long enough and the "PS" magic.
bool looks_like_frame(crypto::ByteView frame);
// The counter of a frame as its header carries it; 0 when too short.
std::uint64_t header_counter(crypto::ByteView frame);

// The one send counter of a peer, shared by every seal state built for it so
// that a re-derived key never meets a counter value already sealed. Its owner
// may bound it by a reservation: a value at or above the limit is taken only
// after the extender (blocking, rare) has moved the limit past it, so a floor
// kept on disk always lies above every value sealed.
class SendCounterCell {
 public:
  using Extender = std::function<std::uint64_t(std::uint64_t needed)>;
  explicit SendCounterCell(std::uint64_t next = 0) : next_(next) {}

  std::uint64_t load() const { return next_.load(); }
  void store(std::uint64_t next) { next_.store(next); }
  // The next value; the process ends when it would be 2^64 - 1.
  std::uint64_t take();
  // Values below `limit` are taken freely; `extend(v)` gives a limit above v.
  void reserve(std::uint64_t limit, Extender extend);

 private:
  void extend_past(std::uint64_t value);

  std::atomic<std::uint64_t> next_;
  std::atomic<std::uint64_t> limit_{std::numeric_limits<std::uint64_t>::max()};
  Mutex<Extender> extend_{"control seal send floor lock"};
};
using SendCounter = std::shared_ptr<SendCounterCell>;
SendCounter new_send_counter();

// What the receive side has accepted on a connection.
struct ReplayWindow {
  bool has_highest = false;    // the window holds a high water (accepted, or seeded from a floor)
  std::uint64_t highest = 0;   // the highest counter refused as a replay from here down
  std::uint64_t window = 0;    // bit i: counter highest - i was accepted
  bool armed = false;          // a frame has been accepted on this connection
};

// Where a seal state reports each counter it accepted, so that a state built
// later for the same frame key and direction starts above it.
class RecvFloorSink {
 public:
  virtual ~RecvFloorSink() = default;
  // Called after the window took the counter, before the line is delivered.
  virtual void accepted(std::uint64_t counter) = 0;
};

struct RecvFloor {
  // Counters at or below this were accepted under the same key before.
  std::optional<std::uint64_t> start_above;
  std::shared_ptr<RecvFloorSink> sink;
};

// The state of one sealed connection, shared by the sealed transports that
// use it and the control seal service's per-peer cache. Key, direction and
// counter are fixed at creation; only the window changes, under its lock,
// which is held for one open and window update at a time and never across a
// wire operation.
class SealState {
 public:
  SealState(crypto::SecretKey32 key, std::uint8_t direction, SendCounter send_counter, RecvFloor floor = {});

  const crypto::SecretKey32& key() const { return key_; }
  std::uint8_t direction() const { return direction_; }
  const SendCounter& send_counter() const { return send_counter_; }
  Mutex<ReplayWindow>& window() { return window_; }
  // A frame has been accepted on this state.
  bool armed();
  // Tells the floor sink, if any, of an accepted counter.
  void note_accepted(std::uint64_t counter);

  // Sealed transports currently built on this state. The control seal
  // service asks it before letting an unauthenticated salt advert re-key a
  // peer whose connection is in use.
  class Use {
   public:
    explicit Use(std::shared_ptr<SealState> state);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    const std::shared_ptr<SealState>& state() const { return state_; }

   private:
    std::shared_ptr<SealState> state_;
  };
  std::uint32_t users() const { return users_.load(); }

 private:
  crypto::SecretKey32 key_;
  std::uint8_t direction_;
  SendCounter send_counter_;
  std::shared_ptr<RecvFloorSink> floor_sink_;
  Mutex<ReplayWindow> window_{"control seal window lock"};
  std::atomic<std::uint32_t> users_{0};
};

// Takes the next counter of the state (the process ends at 2^64 - 1) and
// seals the plaintext: header followed by ciphertext and tag, plaintext
// length + 28 bytes. Cannot fail.
crypto::Bytes seal_frame(SealState& state, crypto::ByteView plaintext);
// The same with an explicit counter and direction, for tools and tests that
// must build frames a live state would not (replays, wrong directions).
crypto::Bytes seal_frame_with(std::span<const std::uint8_t, 32> key, std::uint8_t direction, std::uint64_t counter,
                              crypto::ByteView plaintext);

struct OpenedFrame {
  crypto::SecretBytes plaintext;
  std::uint64_t counter = 0;
  std::uint8_t direction = 0;
};

// Opens a frame under a frame key; touches no state. VerificationFailed:
// "not a sealed control frame (bad magic or too short)", "unsupported
// control-seal version", "invalid control-seal direction byte",
// "control-seal AEAD verification failed".
Result<OpenedFrame> open_frame(std::span<const std::uint8_t, 32> key, crypto::ByteView frame);

// The window step alone for counter c: accept (updating the window) or
// VerificationFailed "control-seal counter is below the anti-replay window
// (replay/reuse)" / "control-seal counter replay/reuse (already accepted)".
Status apply_window(ReplayWindow& window, std::uint64_t counter);

// Opens the frame under the state's key, refuses the state's own direction
// ("control-seal frame direction is not the expected receive stream") and
// applies the window. The caller holds the window lock; the window changes
// only for a frame that opened and passed the direction check.
Result<OpenedFrame> accept_frame(ReplayWindow& window, std::span<const std::uint8_t, 32> key,
                                 std::uint8_t own_direction, crypto::ByteView frame);

}  // namespace pn::control_seal
