/*
 * Turns a recovery phrase into its 16 secret bytes and back. Both directions use one 17-byte
 * buffer: bytes 0 to 15 hold the entropy and the top four bits of byte 16 hold the checksum, read
 * or written as twelve 11-bit word numbers. Parsing splits and looks up a lowercased copy of the
 * phrase, which is wiped on each way out.
 */
#include "services/recovery/phrase.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "services/pairing/engine/sas.hpp"

namespace pn::recovery {

namespace {

// The length of the white space character `s` starts with, or 0.
std::size_t space_at(std::string_view s) {
  // Reading past the end gives 0, so a multi-byte space cut off at the end of the text matches
  // nothing instead of reading out of bounds.
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c0 == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The views point into `text`, so the caller must keep it alive and unchanged while it uses them.
// Leading, trailing and repeated spaces yield no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    if (const auto n = space_at(text.substr(i)); n > 0) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    ++i;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::uint8_t checksum_bits(std::span<const std::uint8_t, 16> entropy) {
  const auto digest = crypto::sha256(entropy);
  return digest[0] & 0xF0;
}

}  // namespace

Result<crypto::SecretArray<16>> phrase_to_entropy(std::string_view phrase) {
  std::string text(phrase);
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Declared before the lookups so that the failing returns wipe the copy too.
  struct Wipe {
    std::string& t;
    ~Wipe() { wipe_text(t); }
  } wipe{text};
  const auto words = split_words(text);
  if (words.size() != kPhraseWords)
    return fail(ErrorKind::InvalidArgument, "recovery phrase must be {} words, got {}", kPhraseWords, words.size());
  const auto list = pairing::bip39_english();
  crypto::SecretArray<17> bits;
  std::size_t at = 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    // The binary search needs the list in sorted order; a word that is absent lands on its
    // neighbour or the end, hence the equality check.
    const auto found = std::lower_bound(list.begin(), list.end(), words[w]);
    if (found == list.end() || *found != words[w])
      return fail(ErrorKind::InvalidArgument, "recovery phrase word {} is not in the BIP-39 wordlist", w + 1);
    const auto index = static_cast<unsigned>(found - list.begin());
    // Word number 3 in first place has only its two lowest bits set, at positions 9 and 10, which
    // become 0x40 and 0x20 in byte 1. Bits are only ever set here, so the buffer must start
    // zeroed.
    for (int b = 10; b >= 0; --b, ++at) {
      if ((index >> b) & 1u) bits.data()[at / 8] |= static_cast<std::uint8_t>(0x80u >> (at % 8));
    }
  }
  crypto::SecretArray<16> entropy(std::span<const std::uint8_t, 16>(bits.data(), 16));
  // The last word carries 7 bits of entropy and these 4 checksum bits.
  if ((bits.data()[16] & 0xF0) != checksum_bits(entropy.span()))
    return fail(ErrorKind::InvalidArgument, "recovery phrase checksum invalid — check for a mistyped word");
  return entropy;
}

std::string entropy_to_phrase(std::span<const std::uint8_t, 16> entropy) {
  crypto::SecretArray<17> bits;
  std::copy(entropy.begin(), entropy.end(), bits.data());
  bits.data()[16] = checksum_bits(entropy);
  const auto list = pairing::bip39_english();
  std::string out;
  // The longest list word has 8 letters, so 108 bytes cover all words and spaces, and the string
  // never regrows and leaves a copy of the phrase in freed memory.
  out.reserve(kPhraseWords * 9);
  std::size_t at = 0;
  for (std::size_t w = 0; w < kPhraseWords; ++w) {
    unsigned index = 0;
    for (int b = 0; b < 11; ++b, ++at) index = (index << 1) | ((bits.data()[at / 8] >> (7 - at % 8)) & 1u);
    if (w > 0) out.push_back(' ');
    out.append(list[index]);
  }
  return out;
}

void wipe_text(std::string& text) {
  // Zeroing comes first, because clear() sets the size to 0 and would leave nothing to overwrite.
  crypto::secure_zero(text.data(), text.size());
  text.clear();
}

}  // namespace pn::recovery
