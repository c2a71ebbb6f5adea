/*
 * Seals control lines into frames, opens them again and refuses counters already seen. Sending
 * goes from seal_frame through SendCounterCell::take to seal_frame_with; receiving goes from
 * accept_frame through open_frame to apply_window, so an unverified frame cannot move the window.
 * The nonce is built from direction and counter alone, so a counter handed out twice under one key
 * would repeat a nonce. The counter cell synchronises itself, while the caller of accept_frame
 * must hold the window lock.
 */
#include "domain/wire/envelope.hpp"

#include <array>
#include <limits>

#include "domain/crypto/concat.hpp"
#include "domain/panic.hpp"

namespace pn::control_seal {

namespace {

using Header = std::array<std::uint8_t, kHeaderLen>;
using Nonce = std::array<std::uint8_t, crypto::aead::kNonceLen>;

Header make_header(std::uint8_t direction, std::uint64_t counter) {
  Header h{'P', 'S', kFrameVersion, direction};
  // Most significant byte first: counter 0x0102 puts 01 in h[10], 02 in h[11] and zeros in h[4] to
  // h[9].
  for (int i = 0; i < 8; ++i) h[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return h;
}

// Direction byte, three zero bytes, then the eight counter bytes as the
// header carries them.
Nonce nonce_of(crypto::ByteView header) {
  // Reads bytes 3 to 11, so the argument must hold a full header; open_frame ensures that with its
  // length check.
  Nonce n{header[3], 0, 0, 0};
  for (int i = 0; i < 8; ++i) n[4 + i] = header[4 + i];
  return n;
}

}  // namespace

bool looks_like_frame(crypto::ByteView frame) {
  return frame.size() >= kMinFrameLen && frame[0] == 'P' && frame[1] == 'S';
}

std::uint64_t header_counter(crypto::ByteView frame) {
  // Zero is also a real first counter, so this result does not by itself signal an error.
  if (frame.size() < kHeaderLen) return 0;
  std::uint64_t c = 0;
  for (int i = 0; i < 8; ++i) c = (c << 8) | frame[4 + i];
  return c;
}

std::uint64_t SendCounterCell::take() {
  std::uint64_t c = next_.load();
  for (;;) {
    // Stopping here also keeps c + 1 below from wrapping to 0 and reusing old counters.
    if (c == std::numeric_limits<std::uint64_t>::max())
      panic("control-seal send counter overflowed u64 (unreachable in practice)");
    // The limit itself is not free: with limit 100, 99 is taken at once, but 100 waits for the
    // extender.
    if (c >= limit_.load()) {
      extend_past(c);
      // Other threads may have taken values while the extender ran, so the old c is stale.
      c = next_.load();
      continue;
    }
    // A failed exchange loads the current value into c, and the loop then repeats both checks for
    // it.
    if (next_.compare_exchange_weak(c, c + 1)) return c;
  }
}

// Uses the same lock as extend_past, so an extension cannot pair the old extender with the new
// limit.
void SendCounterCell::reserve(std::uint64_t limit, Extender extend) {
  auto slot = extend_.lock();
  *slot = std::move(extend);
  limit_.store(limit);
}

void SendCounterCell::extend_past(std::uint64_t value) {
  auto slot = extend_.lock();
  if (value < limit_.load()) return;  // another sealer extended it meanwhile
  // The extender runs with the lock held, so it must not call reserve on this cell. Without an
  // extender the limit is lifted entirely.
  std::uint64_t limit = *slot ? (*slot)(value) : std::numeric_limits<std::uint64_t>::max();
  // An extender that could not move the limit past the value lifts it; the
  // counter must go on either way.
  if (limit <= value) limit = std::numeric_limits<std::uint64_t>::max();
  limit_.store(limit);
}

SendCounter new_send_counter() { return std::make_shared<SendCounterCell>(0); }

// A floor of 41 seeds highest 41 with all 64 bits set: 41 and below are refused, 42 is the first
// accepted, and armed stays false until then.
SealState::SealState(crypto::SecretKey32 key, std::uint8_t direction, SendCounter send_counter, RecvFloor floor)
    : key_(std::move(key)),
      direction_(direction),
      send_counter_(std::move(send_counter)),
      floor_sink_(std::move(floor.sink)) {
  if (direction_ > 1) panic("control-seal direction byte must be 0 or 1");
  if (!send_counter_) panic("control-seal state needs a send counter");
  // Everything at or below the floor counts as accepted already: a rebuilt
  // state must not take back frames an earlier one took.
  if (floor.start_above) *window_.lock() = ReplayWindow{true, *floor.start_above, ~std::uint64_t{0}, false};
}

bool SealState::armed() { return window_.lock()->armed; }

void SealState::note_accepted(std::uint64_t counter) {
  if (floor_sink_) floor_sink_->accepted(counter);
}

// The shared pointer keeps the state alive until the destructor has lowered the count.
SealState::Use::Use(std::shared_ptr<SealState> state) : state_(std::move(state)) { state_->users_.fetch_add(1); }
SealState::Use::~Use() { state_->users_.fetch_sub(1); }

crypto::Bytes seal_frame(SealState& state, crypto::ByteView plaintext) {
  const std::uint64_t c = state.send_counter()->take();
  return seal_frame_with(state.key(), state.direction(), c, plaintext);
}

crypto::Bytes seal_frame_with(std::span<const std::uint8_t, 32> key, std::uint8_t direction, std::uint64_t counter,
                              crypto::ByteView plaintext) {
  const crypto::SecretKey32 working(key);
  const Header header = make_header(direction, counter);
  const Nonce nonce = nonce_of(header);
  return crypto::concat(header, crypto::aead::seal(working, nonce, header, plaintext));
}

Result<OpenedFrame> open_frame(std::span<const std::uint8_t, 32> key, crypto::ByteView frame) {
  // Comes first because the indexing and slicing below rely on the minimum length.
  if (!looks_like_frame(frame))
    return fail(ErrorKind::VerificationFailed, "not a sealed control frame (bad magic or too short)");
  if (frame[2] != kFrameVersion) return fail(ErrorKind::VerificationFailed, "unsupported control-seal version");
  if (frame[3] > 1) return fail(ErrorKind::VerificationFailed, "invalid control-seal direction byte");
  const crypto::SecretKey32 working(key);
  const auto header = frame.first(kHeaderLen);
  const Nonce nonce = nonce_of(header);
  auto plain = crypto::aead::open(working, nonce, header, frame.subspan(kHeaderLen));
  if (!plain) return fail(ErrorKind::VerificationFailed, "control-seal AEAD verification failed");
  return OpenedFrame{std::move(*plain), header_counter(frame), frame[3]};
}

Status apply_window(ReplayWindow& w, std::uint64_t c) {
  if (!w.has_highest) {
    w = ReplayWindow{true, c, 1, true};
    return {};
  }
  if (c > w.highest) {
    const std::uint64_t d = c - w.highest;
    // A shift by 64 or more is undefined, hence the separate case. From highest 10 with window 1,
    // counter 13 gives d = 3 and window 0b1001: bit 0 is 13, bit 3 is 10.
    w.window = d >= kReplayWindowBits ? 1 : (w.window << d) | 1;
    w.highest = c;
    w.armed = true;
    return {};
  }
  const std::uint64_t d = w.highest - c;
  // Also keeps the shift below under 64. With highest 13 and counter 11, d is 2 and bit 0b100 is
  // tested.
  if (d >= kReplayWindowBits)
    return fail(ErrorKind::VerificationFailed, "control-seal counter is below the anti-replay window (replay/reuse)");
  const std::uint64_t bit = std::uint64_t{1} << d;
  if (w.window & bit) return fail(ErrorKind::VerificationFailed, "control-seal counter replay/reuse (already accepted)");
  w.window |= bit;
  w.armed = true;
  return {};
}

Result<OpenedFrame> accept_frame(ReplayWindow& window, std::span<const std::uint8_t, 32> key,
                                 std::uint8_t own_direction, crypto::ByteView frame) {
  auto opened = open_frame(key, frame);
  if (!opened) return opened;
  // One key serves both directions, so our own frame sent back to us would pass the AEAD check;
  // only this comparison refuses it.
  if (opened->direction == own_direction)
    return fail(ErrorKind::VerificationFailed, "control-seal frame direction is not the expected receive stream");
  if (auto w = apply_window(window, opened->counter); !w) return fail(w.error());
  return opened;
}

}  // namespace pn::control_seal
