#pragma once
// The six short authentication words of a pairing and the count of
// mismatched comparisons. Words come from the BIP-39 English list, chosen by
// the first 66 bits of SHA-256("pellun/nearby-sas/v1" || transcript).
//
// Mismatches are counted per peer device: every attempt has a fresh pairing
// id and every mismatch ends its attempt, so a count per pairing id could
// never reach the lockout. A peer's count lasts until a pairing with it
// verifies or kSasLockoutMs pass without a new mismatch.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/named_mutex.hpp"

namespace pn::pairing {

inline constexpr std::size_t kSasWordCount = 6;
inline constexpr std::uint32_t kSasLockoutAfter = 3;
inline constexpr std::size_t kSasCounterCap = 4096;
inline constexpr std::int64_t kSasLockoutMs = 10 * 60 * 1000;

// The 2048 words in published order.
std::span<const std::string_view, 2048> bip39_english();

std::array<std::uint16_t, kSasWordCount> sas_words(std::span<const std::uint8_t, 32> transcript_hash);
std::vector<std::string> bip39_words(const std::array<std::uint16_t, kSasWordCount>& indices);

class SasMismatchCounter {
 public:
  struct Entry {
    std::uint32_t count = 0;
    std::int64_t last_ms = 0;
  };

  // The new count of the peer's mismatches.
  std::uint32_t record(const std::string& peer_id, std::int64_t now_ms);
  // The peer's live count (0 once it lapsed).
  std::uint32_t count(const std::string& peer_id, std::int64_t now_ms);
  void clear(const std::string& peer_id);
  std::size_t size();

  // The counts that have not lapsed, most recent first, at most `cap`.
  std::vector<std::pair<std::string, Entry>> live(std::int64_t now_ms, std::size_t cap);
  // A count kept from an earlier run; it lapses as if never interrupted.
  void restore(const std::string& peer_id, Entry entry);
  // Called after every change, with no lock of the counter held.
  void set_on_change(std::function<void()> f) { *on_change_.lock() = std::move(f); }

 private:
  void changed();
  Mutex<std::unordered_map<std::string, Entry>> map_{"sas mismatch counter lock"};
  Mutex<std::function<void()>> on_change_{"sas mismatch change hook lock"};
};

// The process's counter.
SasMismatchCounter& process_sas_counter();

}  // namespace pn::pairing
