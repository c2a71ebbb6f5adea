/*
 * Turns a transcript hash into six word indices and their words, and keeps a bounded count of
 * mismatches per peer that lapses with time. The counts live in one locked map, and the change
 * hook has a lock of its own. Recording or clearing a count lets go of the map before the hook
 * runs. Restoring a count, or dropping a lapsed one while reading, does not call the hook.
 */
#include "services/pairing/engine/sas.hpp"

#include <algorithm>

#include "domain/crypto/primitives.hpp"

namespace pn::pairing {

namespace {

constexpr std::string_view kSasLabel = "pellun/nearby-sas/v1";

constexpr std::array<std::string_view, 2048> kWords{
#include "services/pairing/engine/bip39_english.inc"
};

// The limit itself counts as lapsed: after a mismatch at 0, a call at 599999 still sees the count
// and one at 600000 does not.
bool lapsed(std::int64_t last_ms, std::int64_t now_ms) { return now_ms - last_ms >= kSasLockoutMs; }

}  // namespace

std::span<const std::string_view, 2048> bip39_english() { return kWords; }

std::array<std::uint16_t, kSasWordCount> sas_words(std::span<const std::uint8_t, 32> transcript_hash) {
  const auto h = crypto::sha256({crypto::as_bytes(kSasLabel), transcript_hash});
  std::array<std::uint16_t, kSasWordCount> out{};
  for (std::size_t i = 0; i < kSasWordCount; ++i) {
    std::uint16_t v = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      // Bits are read from the top of each byte. Word 1 takes bits 11 to 21, from h[1] >> 4 to
      // h[2] >> 2; the last word ends at bit 65, in h[8].
      const std::size_t bit = i * 11 + b;
      v = static_cast<std::uint16_t>((v << 1) | ((h[bit / 8] >> (7 - bit % 8)) & 1));
    }
    out[i] = v;
  }
  return out;
}

std::vector<std::string> bip39_words(const std::array<std::uint16_t, kSasWordCount>& indices) {
  std::vector<std::string> out;
  out.reserve(kSasWordCount);
  // The mask keeps any index inside the 2048 words; 2048 would wrap to 0.
  for (auto i : indices) out.emplace_back(kWords[i & 0x7FF]);
  return out;
}

std::uint32_t SasMismatchCounter::record(const std::string& peer_id, std::int64_t now_ms) {
  std::uint32_t n = 0;
  {
    auto m = map_.lock();
    // A lapsed entry keeps its slot and restarts, so this mismatch counts as 1.
    if (auto it = m->find(peer_id); it != m->end() && lapsed(it->second.last_ms, now_ms)) it->second.count = 0;
    // Only a peer not yet in a full map pushes another one out.
    if (!m->contains(peer_id) && m->size() >= kSasCounterCap) {
      // Lapsed entries go first; otherwise the oldest mismatch makes room.
      auto victim = m->begin();
      for (auto it = m->begin(); it != m->end(); ++it) {
        if (lapsed(it->second.last_ms, now_ms)) {
          victim = it;
          break;
        }
        if (it->second.last_ms < victim->second.last_ms) victim = it;
      }
      m->erase(victim);
    }
    auto& e = (*m)[peer_id];
    e.count += 1;
    e.last_ms = now_ms;
    n = e.count;
  }
  changed();
  return n;
}

std::uint32_t SasMismatchCounter::count(const std::string& peer_id, std::int64_t now_ms) {
  auto m = map_.lock();
  auto it = m->find(peer_id);
  if (it == m->end()) return 0;
  if (lapsed(it->second.last_ms, now_ms)) {
    m->erase(it);
    return 0;
  }
  return it->second.count;
}

void SasMismatchCounter::clear(const std::string& peer_id) {
  // The lock is a temporary that ends with the condition, so the hook runs without it.
  if (map_.lock()->erase(peer_id) > 0) changed();
}

std::vector<std::pair<std::string, SasMismatchCounter::Entry>> SasMismatchCounter::live(std::int64_t now_ms,
                                                                                        std::size_t cap) {
  std::vector<std::pair<std::string, Entry>> out;
  {
    auto m = map_.lock();
    for (const auto& [peer, e] : *m)
      if (!lapsed(e.last_ms, now_ms)) out.emplace_back(peer, e);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.last_ms > b.second.last_ms; });
  // Cutting after the sort drops the oldest counts.
  if (out.size() > cap) out.resize(cap);
  return out;
}

void SasMismatchCounter::restore(const std::string& peer_id, Entry entry) {
  // A new process's clock starts near zero: a kept mismatch then lies before
  // it, at a negative time, and still counts.
  auto m = map_.lock();
  if (auto it = m->find(peer_id); it != m->end()) {
    // The later mismatch wins whole; the two counts are not added up.
    if (entry.last_ms > it->second.last_ms) it->second = entry;
    return;
  }
  // A full map turns the restored count away rather than evicting a present one.
  if (m->size() >= kSasCounterCap) return;
  m->emplace(peer_id, entry);
}

void SasMismatchCounter::changed() {
  // The hook is copied out so that it runs without its lock and may even replace itself.
  std::function<void()> f = *on_change_.lock();
  if (f) f();
}

std::size_t SasMismatchCounter::size() { return map_.lock()->size(); }

SasMismatchCounter& process_sas_counter() {
  static SasMismatchCounter counter;
  return counter;
}

}  // namespace pn::pairing
