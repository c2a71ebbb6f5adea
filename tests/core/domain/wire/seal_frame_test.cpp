/*
 * Checks how control frames are sealed, opened and protected against replay. A state joins a key,
 * a direction and a send counter; sealing takes the next counter and puts it in the frame header.
 * On receipt, the frame must come from the other direction and open under the key before its
 * counter is entered in a 64-wide window. Sealing with an explicit counter lets the tests build
 * any frame they need, and the window is also driven directly with bare counters to reach its
 * edges.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "domain/crypto/concat.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/wire/envelope.hpp"
#include "domain/wire/key.hpp"

namespace pn::control_seal {
namespace {

crypto::SecretKey32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return crypto::SecretKey32(k);
}

// The default argument runs on each call, so states made without a counter each start from their
// own, while passing one in makes states share it. The key matches key_of(7).
std::shared_ptr<SealState> state(std::uint8_t direction, SendCounter counter = new_send_counter()) {
  return std::make_shared<SealState>(key_of(7), direction, std::move(counter));
}

std::string error_of(const Result<OpenedFrame>& r) { return r ? std::string("ok") : r.error().message(); }

TEST(FrameKey, IsHkdfExpandOfTheSecretWithLabelAndContext) {
  const auto secret = key_of(1);
  const std::vector<std::uint8_t> salt{1, 2, 3};
  // The info input is the label followed directly by the salt, so an empty salt leaves just the
  // label, as the second check shows.
  const auto info = crypto::concat(kFrameKeyLabel, salt);
  EXPECT_EQ(derive_key(secret, salt), crypto::kdf::hkdf_expand32(secret, crypto::ByteView(info)));
  EXPECT_EQ(derive_key(secret, {}), crypto::kdf::hkdf_expand32(secret, kFrameKeyLabel));
  EXPECT_NE(derive_key(secret, salt), derive_key(secret, {}));
}

TEST(SealFrame, LayoutNonceAndConsecutiveCounters) {
  auto s = state(1);
  const auto f0 = seal_frame(*s, {});
  // The 28 bytes are a 12-byte header (two magic bytes, version, direction, eight counter bytes)
  // and a 16-byte tag. The test must stop on a wrong size because the lines below index the
  // header.
  ASSERT_EQ(f0.size(), kMinFrameLen);  // an empty plaintext: exactly 28 bytes
  EXPECT_EQ(f0[0], 'P');
  EXPECT_EQ(f0[1], 'S');
  EXPECT_EQ(f0[2], 1);
  EXPECT_EQ(f0[3], 1);
  EXPECT_EQ(header_counter(f0), 0u);
  const std::string text = R"({"type":"pause","sessionId":"00"})";
  const auto f1 = seal_frame(*s, crypto::as_bytes(text));
  EXPECT_EQ(f1.size(), text.size() + 28);
  EXPECT_EQ(header_counter(f1), 1u);
  auto opened = open_frame(s->key(), f1);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->plaintext.begin(), opened->plaintext.end()), text);
  EXPECT_EQ(opened->counter, 1u);
  EXPECT_EQ(opened->direction, 1);

  // Nonce = direction, 0, 0, 0, counter: the same counter under the other
  // direction gives a different body.
  const auto a = seal_frame_with(s->key(), 0, 9, crypto::as_bytes(text));
  const auto b = seal_frame_with(s->key(), 1, 9, crypto::as_bytes(text));
  // The comparison skips the 12 header bytes. Those differ at the direction byte anyway, so
  // comparing whole frames would prove nothing about the nonce.
  EXPECT_NE(std::vector(a.begin() + 12, a.end()), std::vector(b.begin() + 12, b.end()));
}

TEST(OpenFrame, RefusesInOrderWithTheTexts) {
  const auto key = key_of(7);
  const auto good = seal_frame_with(key, 0, 42, crypto::as_bytes(std::string_view("hello")));
  // Each call edits a fresh copy, so every case differs from the good frame in one byte only.
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto f = good;
    f[at] = value;
    return f;
  };
  struct Case {
    const char* name;
    crypto::Bytes frame;
    const char* error;
  };
  // Direction 2 is refused as out of range, but a flip from 0 to 1 is a legal value and is caught
  // only by authentication. The XOR edits guarantee a changed byte whatever the ciphertext holds.
  // With five bytes of plaintext, index 14 lies in the body, which spans 12 to 16.
  const std::vector<Case> cases{
      {"27 bytes", crypto::Bytes(good.begin(), good.begin() + 27), "not a sealed control frame (bad magic or too short)"},
      {"bad magic", with(0, 'Q'), "not a sealed control frame (bad magic or too short)"},
      {"version 2", with(2, 2), "unsupported control-seal version"},
      {"direction 2", with(3, 2), "invalid control-seal direction byte"},
      {"direction flipped", with(3, 1), "control-seal AEAD verification failed"},
      {"counter byte", with(11, good[11] ^ 1), "control-seal AEAD verification failed"},
      {"body byte", with(14, good[14] ^ 0x80), "control-seal AEAD verification failed"},
      {"tag byte", with(good.size() - 1, good.back() ^ 1), "control-seal AEAD verification failed"},
  };
  for (const auto& c : cases) {
    auto r = open_frame(key, c.frame);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::VerificationFailed) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  EXPECT_EQ(error_of(open_frame(key_of(8), good)), "control-seal AEAD verification failed");
  // The unedited frame still opens, so the refusals above come from the edits. Opening keeps no
  // replay record; that is the window's work.
  EXPECT_EQ(error_of(open_frame(key, good)), "ok");
}

TEST(ReplayWindow, CountersOfTheEdgeList) {
  ReplayWindow w;
  struct Step {
    std::uint64_t counter;
    const char* outcome;
  };
  // The steps share one window, so their order matters. After 5, 3 and 4 the highest is still 5;
  // late counters fill gaps without moving it. Counter 7 is new at high water 70, but once 71
  // arrives it is reported as below the window instead of as a repeat.
  const std::vector<Step> steps{
      {5, "ok"},
      {3, "ok"},
      {4, "ok"},
      {4, "control-seal counter replay/reuse (already accepted)"},
      {70, "ok"},  // 65 above: the window restarts at 1
      {6, "control-seal counter is below the anti-replay window (replay/reuse)"},
      {7, "ok"},   // exactly 63 below the high water: still inside
      {70, "control-seal counter replay/reuse (already accepted)"},
      {71, "ok"},
      {7, "control-seal counter is below the anti-replay window (replay/reuse)"},  // now 64 below
      {8, "ok"},
  };
  for (const auto& s : steps) {
    auto r = apply_window(w, s.counter);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), s.outcome) << "counter " << s.counter;
  }
  EXPECT_EQ(w.highest, 71u);
}

TEST(ReplayWindow, WidthIsExactly64) {
  // The two large values check that the distance to the highest counter is computed correctly in
  // the upper half of the unsigned range and at its maximum.
  for (std::uint64_t first : {std::uint64_t{100}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    ReplayWindow w;
    ASSERT_TRUE(apply_window(w, first));
    EXPECT_TRUE(apply_window(w, first - 63)) << first;   // inside
    EXPECT_FALSE(apply_window(w, first - 64)) << first;  // one below the window
  }
  // A jump of exactly 64 clears every older bit; 63 keeps bit 63.
  ReplayWindow w;
  ASSERT_TRUE(apply_window(w, 10));
  ASSERT_TRUE(apply_window(w, 73));
  // Bit 0 stands for the highest counter and bit n for the one n below it. Here bit 0 is 73 and
  // bit 63 is 10.
  EXPECT_EQ(w.window, (std::uint64_t{1} << 63) | 1);
  // 137 - 73 = 64, and C++ leaves shifting a 64-bit value by 64 undefined, so this jump cannot
  // rely on a plain shift.
  ASSERT_TRUE(apply_window(w, 137));
  EXPECT_EQ(w.window, 1u);
}

TEST(AcceptFrame, OwnDirectionRefusedWindowUntouched) {
  auto s = state(0);
  ReplayWindow w;
  // The key is the right one, so only the direction can cause the refusal: a state must not accept
  // its own frames sent back to it.
  const auto mine = seal_frame_with(s->key(), 0, 1, {});
  auto r = accept_frame(w, s->key(), s->direction(), mine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "control-seal frame direction is not the expected receive stream");
  EXPECT_FALSE(w.has_highest);
  // A frame that does not open leaves the window alone too.
  auto bad = seal_frame_with(key_of(9), 1, 1, {});
  EXPECT_FALSE(accept_frame(w, s->key(), s->direction(), bad));
  EXPECT_FALSE(w.has_highest);
  // Counter 1 is still free after two refused frames that carried it. If a refused frame could
  // mark the window, a forged one would block the real one.
  EXPECT_TRUE(accept_frame(w, s->key(), s->direction(), seal_frame_with(s->key(), 1, 1, {})));
  EXPECT_TRUE(w.has_highest);
}

// A state built with a floor refuses every counter at or below it, yet is
// not armed until it accepts a frame of its own.
TEST(SealState, AFloorRefusesWhatCameBeforeWithoutArming) {
  struct Sink final : RecvFloorSink {
    std::vector<std::uint64_t> seen;
    void accepted(std::uint64_t c) override { seen.push_back(c); }
  };
  auto sink = std::make_shared<Sink>();
  SealState s(key_of(7), 0, new_send_counter(), RecvFloor{100, sink});
  EXPECT_FALSE(s.armed());
  // The lock on the window is held through the accept call and released on return. Frames are
  // sealed with direction 1 because this state sends as 0.
  const auto at = [&](std::uint64_t c) {
    auto w = s.window().lock();
    auto r = accept_frame(*w, s.key(), s.direction(), seal_frame_with(s.key(), 1, c, {}));
    return r ? std::string("ok") : r.error().message();
  };
  // The floor behaves as if 100 and the 63 counters below it had all been accepted: 37 is the last
  // one inside the window, and 36 falls below it.
  EXPECT_EQ(at(100), "control-seal counter replay/reuse (already accepted)");
  EXPECT_EQ(at(37), "control-seal counter replay/reuse (already accepted)");
  EXPECT_EQ(at(36), "control-seal counter is below the anti-replay window (replay/reuse)");
  EXPECT_FALSE(s.armed());
  EXPECT_EQ(at(101), "ok");
  EXPECT_TRUE(s.armed());
  // Accepting a frame arms the state, but the sink hears of it only through this separate call,
  // made after the window lock is released.
  s.note_accepted(101);
  EXPECT_EQ(sink->seen, std::vector<std::uint64_t>{101});
}

TEST(SendCounter, SharedCounterNeverRepeatsAcrossStatesAndThreads) {
  auto counter = new_send_counter();
  auto a = state(0, counter);
  // Two threads seal with each state, so both keys draw from the one counter at the same time.
  auto b = std::make_shared<SealState>(key_of(8), 0, counter);  // a re-derived key, same peer counter
  std::vector<std::vector<std::uint64_t>> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread appends only to its own vector, and the outer one was sized beforehand, so the
      // recording needs no lock.
      for (int i = 0; i < 500; ++i) seen[t].push_back(header_counter(seal_frame(t % 2 ? *a : *b, {})));
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  // Four threads of 500 frames give 2000 distinct values, so none repeats. With 1999 as the
  // largest, none was skipped either.
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(*all.rbegin(), 1999u);
}

TEST(SendCounterDeathTest, OverflowEndsTheProcess) {
  // The cell starts at the largest 64-bit value. Wrapping to 0 would repeat nonces under the same
  // key, so the process ends instead. The death check runs the call in a child process and matches
  // the text on its error output.
  auto s = state(0, std::make_shared<SendCounterCell>(~std::uint64_t{0}));
  EXPECT_DEATH(seal_frame(*s, {}), "control-seal send counter overflowed u64");
}

}  // namespace
}  // namespace pn::control_seal
