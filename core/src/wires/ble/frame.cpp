/*
 * Turns a text line into link-sized frames and back. The sending side stamps the line's length and
 * CRC on the first frame; the receiving side keeps them while payloads collect and, at the frame
 * marked last, checks length, CRC and UTF-8 in that order. Both sides share the CRC table, built
 * at compile time, and the little-endian helpers. A Reassembly holds one message at a time, so its
 * frames must be fed in the order they were sent.
 */
#include "wires/ble/frame.hpp"

#include <algorithm>
#include <array>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"

namespace pn::wires::ble {

namespace {

// Entry i is the CRC of the single byte i before the initial and final inversions, lowest bit
// first. For i = 128, seven shifts leave 1 and the eighth step gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

void put16(Frame& f, std::uint16_t v) {
  f.push_back(static_cast<std::uint8_t>(v));
  f.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Frame& f, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// There is no bounds check here: feed tests the frame's size before it reads a field.
std::uint16_t get16(std::span<const std::uint8_t> f, std::size_t at) {
  return static_cast<std::uint16_t>(f[at] | (f[at + 1] << 8));
}
std::uint32_t get32(std::span<const std::uint8_t> f, std::size_t at) {
  return static_cast<std::uint32_t>(f[at]) | (static_cast<std::uint32_t>(f[at + 1]) << 8) |
         (static_cast<std::uint32_t>(f[at + 2]) << 16) | (static_cast<std::uint32_t>(f[at + 3]) << 24);
}

// The test against 3 keeps the unsigned subtraction from wrapping: 2 gives 0 and is raised to 20,
// while 185 gives 182.
std::uint32_t minus3_at_least_20(std::uint32_t v) { return std::max(v > 3 ? v - 3 : 0U, kMinFrameBudget); }

// Why the bytes are not UTF-8, in the words a decoder gives.
std::optional<std::string> utf8_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Stray continuation bytes, C0, C1 and anything above F4 match no range and are refused. C3 A9
    // has length 2 and decodes to 0xE9.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    if (i + len > s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
      cp = (cp << 6) | (d & 0x3F);
    }
    // Well-shaped sequences can still be invalid: overlong forms (E0 80 80 decodes to 0),
    // surrogates, and values above 0x10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    i += len;
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFU;
  for (auto b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

std::uint32_t crc32(std::string_view bytes) {
  return crc32(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// An ATT MTU of 23 gives 20, 247 gives 244, and 517 is first capped to 512 and gives 509.
std::uint32_t initial_frame_budget(std::uint32_t att_mtu) { return minus3_at_least_20(std::min(att_mtu, 512U)); }

std::uint32_t advertised_frame_budget(std::uint32_t rx_mtu, std::uint32_t local_mtu) {
  return minus3_at_least_20(std::min({rx_mtu, local_mtu, 517U}));
}

std::vector<Frame> build_frames(std::uint16_t msg_id, std::string_view line, std::uint32_t budget) {
  // The floor of 1 makes each frame carry something, so the loop below ends whatever the budget.
  // With a budget of 20 the caps are 7 and 15, and a 40-byte line becomes payloads of 7, 15, 15
  // and 3.
  const std::size_t first_cap = std::max<std::size_t>(budget > kFirstHeaderBytes ? budget - kFirstHeaderBytes : 0, 1);
  const std::size_t later_cap = std::max<std::size_t>(budget > kLaterHeaderBytes ? budget - kLaterHeaderBytes : 0, 1);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  std::vector<Frame> frames;
  std::size_t at = std::min(line.size(), first_cap);
  Frame first;
  first.reserve(kFirstHeaderBytes + at);
  put16(first, msg_id);
  put16(first, 0);
  // An empty line still yields one frame, already marked last.
  first.push_back(at == line.size() ? 1 : 0);
  put32(first, static_cast<std::uint32_t>(line.size()));
  put32(first, line.empty() ? 0 : crc32(line));
  first.insert(first.end(), bytes, bytes + at);
  frames.push_back(std::move(first));
  std::uint16_t seq = 1;
  while (at < line.size()) {
    const std::size_t n = std::min(line.size() - at, later_cap);
    Frame f;
    f.reserve(kLaterHeaderBytes + n);
    put16(f, msg_id);
    put16(f, seq++);
    f.push_back(at + n == line.size() ? 1 : 0);
    f.insert(f.end(), bytes + at, bytes + at + n);
    frames.push_back(std::move(f));
    at += n;
  }
  return frames;
}

// The declared length and CRC are left in place, since feed compares against them after clearing;
// frame_seen_ stays set too.
void Reassembly::clear() {
  in_progress_ = false;
  next_seq_ = 0;
  buffer_.clear();
}

Result<std::optional<std::string>> Reassembly::feed(std::span<const std::uint8_t> frame) {
  frame_seen_ = true;
  if (frame.size() < kLaterHeaderBytes)
    return fail(ErrorKind::Protocol, "ble frame too short: {} < {}", frame.size(), kLaterHeaderBytes);
  const std::uint16_t msg_id = get16(frame, 0);
  const std::uint16_t seq = get16(frame, 2);
  const bool last = frame[4] == 1;
  std::size_t payload_at = kLaterHeaderBytes;
  // A new id is accepted only with seq 0. After the clear, the frame goes through the first-frame
  // branch below like any other start.
  if (in_progress_ && msg_id != msg_id_) {
    if (seq != 0) return fail(ErrorKind::Protocol, "ble frame msg_id changed mid-message");
    log::warn(log_targets::wire_ble,
              {{"msg_id", std::to_string(msg_id_)},
               {"next", std::to_string(msg_id)},
               {"bytes", std::to_string(buffer_.size())}},
              "dropping a partial BLE message: a new message began before its missing frames came, and radios never "
              "resend them");
    obs::metrics::increment(metric::kBlePartialMessagesDropped);
    clear();
  }
  if (in_progress_) {
    // The partial message is kept on this refusal; a first frame under another id later drops it.
    if (seq != next_seq_) return fail(ErrorKind::Protocol, "ble frame seq gap: expected {}, got {}", next_seq_, seq);
  } else {
    if (seq != 0) return fail(ErrorKind::Protocol, "ble first frame seq must be 0, got {}", seq);
    // The longer header must be complete before the fields at offsets 5 and 9 are read.
    if (frame.size() < kFirstHeaderBytes)
      return fail(ErrorKind::Protocol, "ble first frame too short for integrity prefix: {} < {}", frame.size(),
                  kFirstHeaderBytes);
    declared_len_ = get32(frame, 5);
    declared_crc_ = get32(frame, 9);
    msg_id_ = msg_id;
    in_progress_ = true;
    next_seq_ = 0;
    buffer_.clear();
    payload_at = kFirstHeaderBytes;
  }
  buffer_.append(reinterpret_cast<const char*>(frame.data()) + payload_at, frame.size() - payload_at);
  // The limit applies to the bytes really collected, at each frame, so memory use does not depend
  // on the length the sender declared. Exactly 65,536 bytes still pass.
  if (buffer_.size() > kMaxMessageBytes) {
    const std::size_t got = buffer_.size();
    clear();
    return fail(ErrorKind::Protocol, "ble message exceeds max size: {} > {}", got, kMaxMessageBytes);
  }
  ++next_seq_;
  if (!last) return std::optional<std::string>{};
  std::string line = std::move(buffer_);
  // Cleared before the checks, so a message refused below leaves the conn ready for the next one.
  clear();
  if (declared_len_ != static_cast<std::uint32_t>(line.size()))
    return fail(ErrorKind::Protocol, "ble message length mismatch: expected {}, got {}", declared_len_, line.size());
  // An empty message carries CRC 0, which is also the CRC of no bytes.
  const std::uint32_t crc = crc32(line);
  if (crc != declared_crc_)
    return fail(ErrorKind::Protocol, "ble message crc mismatch: expected {:#010x}, got {:#010x} (len {})", declared_crc_,
                crc, declared_len_);
  if (auto why = utf8_fault(line)) return fail(ErrorKind::Protocol, "ble message not utf-8: {}", *why);
  return std::optional<std::string>(std::move(line));
}

}  // namespace pn::wires::ble
