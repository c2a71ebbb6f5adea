#pragma once
// The recovery phrase: 16 bytes of entropy and the 4 top bits of their
// SHA-256 as twelve words of the BIP-39 English list (11 bits a word, most
// significant first). The entropy itself is the secret; no seed is derived.

#include <span>
#include <string>
#include <string_view>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"

namespace pn::recovery {

inline constexpr std::size_t kPhraseWords = 12;

// ASCII letters lowered, split at any run of Unicode white space.
// InvalidArgument "recovery phrase must be 12 words, got {}", "recovery
// phrase word {} is not in the BIP-39 wordlist" (counted from 1) or
// "recovery phrase checksum invalid — check for a mistyped word".
Result<crypto::SecretArray<16>> phrase_to_entropy(std::string_view phrase);

// Twelve lowercase words joined by single spaces. The caller wipes the text
// (wipe_text) once it has been handed on.
std::string entropy_to_phrase(std::span<const std::uint8_t, 16> entropy);

// Zeroes a text that held a phrase before it is dropped.
void wipe_text(std::string& text);

}  // namespace pn::recovery
