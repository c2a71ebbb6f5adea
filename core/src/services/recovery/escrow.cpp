/*
 * Seals the account seed under a key derived from the recovery phrase, signs and uploads the
 * result, and later fetches and opens it again. The phrase functions turn twelve words into 16
 * bytes of entropy and back; wrap_key mixes that entropy with the blob's salt, and both sealing
 * and opening go through it. The 41-byte header travels in clear but is authenticated with the
 * ciphertext, so the writer and the reader must agree on every offset. Failures travel as
 * RecoveryError until to_pn_error converts them.
 */
#include "services/recovery/escrow.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/crypto/server_contract.hpp"
#include "services/pairing/engine/sas.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn {

// Takes the error by value so the visitor can move the messages out. A blob that did not open gets
// one fixed text, which does not tell which check failed.
PnError to_pn_error(RecoveryError err) {
  return std::visit(
      [](auto& e) -> PnError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RecoveryError::Server>)
          return to_pn_error(std::move(e.error));
        else if constexpr (std::is_same_v<E, RecoveryError::InvalidInput>)
          return PnError::invalid_argument(std::move(e.message));
        else if constexpr (std::is_same_v<E, RecoveryError::BlobDidNotOpen>)
          return PnError::verification_failed("recovery escrow did not open");
        else
          return PnError::internal("recovery wrap: " + e.message);
      },
      err.value);
}

namespace recovery {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'P', 'N', 'R', 'E'};
// Written as byte 4 and required by open_escrow_blob, so raising it makes blobs already stored
// unreadable here.
constexpr std::uint8_t kFormat = 1;

RecoveryError wrap_error(const PnError& e) { return RecoveryError{RecoveryError::Wrap{e.display()}}; }

}  // namespace

crypto::SecretKey32 wrap_key(std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t, 16> entropy) {
  // The salt is the HKDF salt and the entropy the input key material; swapping them or changing
  // the label gives another key, and existing blobs no longer open.
  const auto prk = crypto::kdf::hkdf_extract(salt, entropy);
  return crypto::kdf::hkdf_expand32(prk.span(), "pellun/recovery-wrap/v1");
}

std::expected<crypto::Bytes, RecoveryError> seal_escrow_blob(std::span<const std::uint8_t, 16> entropy,
                                                             std::uint64_t blob_version,
                                                             std::span<const std::uint8_t, 32> account_seed,
                                                             crypto::RandomSource& random) {
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 12> nonce{};
  if (auto r = random.fill(salt); !r) return std::unexpected(wrap_error(PnError::internal("csprng: " + r.error())));
  if (auto r = random.fill(nonce); !r) return std::unexpected(wrap_error(PnError::internal("csprng: " + r.error())));
  // The header is built in the order the reader slices it: magic at 0, format at 4, salt at 5,
  // nonce at 21, version at 33, ending at 41.
  crypto::Bytes blob(kMagic.begin(), kMagic.end());
  blob.push_back(kFormat);
  blob.insert(blob.end(), salt.begin(), salt.end());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  // Big-endian, most significant byte first: version 258 is written as six zero bytes, then 1, 2.
  for (int shift = 56; shift >= 0; shift -= 8) blob.push_back(static_cast<std::uint8_t>(blob_version >> shift));
  {
    const auto key = wrap_key(salt, entropy);
    // At this point blob holds just the header, which serves as the associated data, so nothing
    // may be appended before this call. The 32-byte seed gains a 16-byte tag, making 41 + 48 = 89
    // bytes.
    const auto sealed = crypto::aead::seal(key.span(), nonce, blob, account_seed);
    blob.insert(blob.end(), sealed.begin(), sealed.end());
  }
  if (blob.size() > kServerBlobCap) {
    crypto::secure_zero(blob.data(), blob.size());
    return std::unexpected(wrap_error(PnError::internal("recovery escrow blob exceeds the server's 4 KiB cap")));
  }
  return blob;
}

std::expected<OpenedEscrow, RecoveryError> open_escrow_blob(std::span<const std::uint8_t> blob,
                                                            std::span<const std::uint8_t, 16> entropy) {
  const RecoveryError did_not_open{RecoveryError::BlobDidNotOpen{}};
  // The size is tested first, which keeps the magic, blob[4] and the fixed offsets below in range.
  // The minimum of 42 asks for only one byte past the header; a body too short for its tag is left
  // to the decryption to refuse.
  if (blob.size() < kBlobMinLen || blob.size() > kServerBlobCap ||
      !std::equal(kMagic.begin(), kMagic.end(), blob.begin()) || blob[4] != kFormat)
    return std::unexpected(did_not_open);
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 12> nonce{};
  std::copy_n(blob.begin() + 5, 16, salt.begin());
  std::copy_n(blob.begin() + 21, 12, nonce.begin());
  const auto key = wrap_key(salt, entropy);
  // The header is authenticated here too, so a changed salt, nonce or version fails just as a
  // wrong phrase does.
  auto seed = crypto::aead::open(key.span(), nonce, blob.first(kBlobHeaderLen), blob.subspan(kBlobHeaderLen));
  if (!seed || seed->size() != 32) return std::unexpected(did_not_open);
  OpenedEscrow out;
  std::copy(seed->begin(), seed->end(), out.account_seed.data());
  // Reads the eight version bytes, 33 to 40, most significant first. They are used only after the
  // open succeeded, so they are the bytes that were sealed.
  for (std::size_t i = 33; i < 41; ++i) out.blob_version = (out.blob_version << 8) | blob[i];
  return out;
}

std::expected<nlohmann::ordered_json, RecoveryError> escrow_upload_body(
    std::string_view account_id, std::string_view device_id, std::span<const std::uint8_t, 32> device_seed,
    std::span<const std::uint8_t, 16> entropy, std::uint64_t blob_version, std::span<const std::uint8_t, 32> account_seed,
    std::int64_t unix_now_ms, crypto::RandomSource& random) {
  auto blob = seal_escrow_blob(entropy, blob_version, account_seed, random);
  if (!blob) return std::unexpected(std::move(blob.error()));
  // Whole seconds, so 1999 ms gives 1; a clock at or before the epoch gives 0.
  const std::int64_t ts = unix_now_ms > 0 ? unix_now_ms / 1000 : 0;
  nlohmann::ordered_json body;
  body["blob"] = encoding::base64_encode(*blob);
  body["blob_version"] = blob_version;
  body["account_id"] = std::string(account_id);
  body["device_id"] = std::string(device_id);
  body["ts"] = ts;
  // The digest covers the five fields set so far. A new signed field must be added above this
  // line, and sig must stay below it because it cannot cover itself.
  const auto digest = crypto::contract_digest_hex(body);
  // The signature also ties the body to the account, method, path and time; ts here must be the
  // value placed in the body.
  const auto message = server_contract::request_signing_message(account_id, digest, "PUT", kEscrowPath, ts);
  body["sig"] = server_contract::sign_base64(crypto::as_bytes(message), device_seed);
  return body;
}

boost::asio::awaitable<std::expected<nlohmann::json, RecoveryError>> upload_escrow(
    std::shared_ptr<EscrowServer> server, std::string account_id, std::string device_id, crypto::SecretKey32 device_seed,
    std::array<std::uint8_t, 16> entropy, std::uint64_t blob_version, crypto::SecretKey32 account_seed,
    std::int64_t unix_now_ms) {
  // The body is complete before the first suspension, so the entropy and both seeds are not needed
  // while the request is in flight.
  auto body = escrow_upload_body(account_id, device_id, device_seed.span(), entropy, blob_version, account_seed.span(),
                                 unix_now_ms);
  // Parameters live in the coroutine frame until it ends, so the secrets are cleared before the
  // wait on the server, and before the error return as well.
  crypto::secure_zero(entropy.data(), entropy.size());
  account_seed = crypto::SecretKey32();
  device_seed = crypto::SecretKey32();
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto answer = co_await server->put_recovery_escrow(std::move(*body));
  if (!answer) co_return std::unexpected(RecoveryError{RecoveryError::Server{std::move(answer.error())}});
  co_return std::move(*answer);
}


namespace {

// The length of the white space character `s` starts with, or 0.
std::size_t space_at(std::string_view s) {
  // Reading past the end yields 0, which matches no pattern, so a sequence cut short at the end
  // counts as no white space.
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
  // U+0085 and U+00A0, the two-byte cases.
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c0 == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The words are views into the given text, which must outlive them and stay unchanged. Leading,
// trailing and repeated white space yields no empty words: " ab  c" gives "ab" and "c".
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // npos means the scan is between words; otherwise this is where the current word began.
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
  // A word that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// The four checksum bits stay in the high half of the byte, where they sit as bits 128 to 131 of
// the phrase, so both directions can use them as byte 16 unshifted.
std::uint8_t checksum_bits(std::span<const std::uint8_t, 16> entropy) {
  const auto digest = crypto::sha256(entropy);
  return digest[0] & 0xF0;
}

}  // namespace

Result<crypto::SecretArray<16>> phrase_to_entropy(std::string_view phrase) {
  std::string text(phrase);
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The destructor wipes the lowered copy on every return, the failing ones included. The words
  // point into that copy, so they must not leave this function.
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
    // The binary search relies on the list being sorted in byte order. It returns the first entry
    // not below the word, so equality has to be tested separately.
    const auto found = std::lower_bound(list.begin(), list.end(), words[w]);
    if (found == list.end() || *found != words[w])
      return fail(ErrorKind::InvalidArgument, "recovery phrase word {} is not in the BIP-39 wordlist", w + 1);
    const auto index = static_cast<unsigned>(found - list.begin());
    // Appends the 11-bit index, highest bit first, with `at` running on across words up to 132. If
    // the first word has index 3, bits 9 and 10 are set, which makes byte 1 equal 0x60. Bits are
    // only ever set, so the buffer must start zeroed.
    for (int b = 10; b >= 0; --b, ++at) {
      if ((index >> b) & 1u) bits.data()[at / 8] |= static_cast<std::uint8_t>(0x80u >> (at % 8));
    }
  }
  crypto::SecretArray<16> entropy(std::span<const std::uint8_t, 16>(bits.data(), 16));
  // The last word supplies the final 7 entropy bits and the 4 checksum bits. The low half of byte
  // 16 is beyond the 132 bits and is masked off.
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
  // BIP-39 English words have at most 8 letters, so 9 per word leaves room for the spaces. Without
  // regrowth, no partial phrase is left behind in a freed buffer that wipe_text cannot reach.
  out.reserve(kPhraseWords * 9);
  std::size_t at = 0;
  for (std::size_t w = 0; w < kPhraseWords; ++w) {
    unsigned index = 0;
    // The reverse of the packing in phrase_to_entropy: leading bytes 0x00 0x60 read back as index
    // 3.
    for (int b = 0; b < 11; ++b, ++at) index = (index << 1) | ((bits.data()[at / 8] >> (7 - at % 8)) & 1u);
    if (w > 0) out.push_back(' ');
    out.append(list[index]);
  }
  return out;
}

void wipe_text(std::string& text) {
  // Must come before clear(), which sets the length to zero without erasing the characters.
  crypto::secure_zero(text.data(), text.size());
  text.clear();
}

// With 7 stored and a clock at 1700000000 the result is 1700000000; with 1700000005 stored it is
// 1700000006, so a clock set back does not lower the version.
std::int64_t next_escrow_version(const std::optional<RecoveryRecord>& stored, std::int64_t now_s) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t base = 1;
  if (stored) {
    const auto v = stored->escrow_version;
    // Compared as unsigned before the cast, so a stored value beyond the signed range saturates
    // and the + 1 cannot overflow.
    base = v >= static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v) + 1;
  }
  return std::max(base, now_s);
}

boost::asio::awaitable<std::expected<void, RecoveryError>> request_otp(std::shared_ptr<EscrowServer> server,
                                                                       std::string handle) {
  auto sent = co_await server->request_recovery_otp(std::move(handle));
  if (!sent) co_return std::unexpected(RecoveryError{RecoveryError::Server{std::move(sent.error())}});
  co_return std::expected<void, RecoveryError>{};
}

boost::asio::awaitable<std::expected<crypto::SecretKey32, RecoveryError>> fetch_and_open_escrow(
    std::shared_ptr<EscrowServer> server, std::string handle, std::string otp_code, crypto::SecretArray<16> entropy) {
  auto fetched = co_await server->fetch_recovery_escrow(std::move(handle), std::move(otp_code));
  if (!fetched) {
    // Only this kind is folded into BlobDidNotOpen; other server failures, such as a refused code,
    // keep their own error.
    if (fetched.error().kind == ServerApiError::Kind::EscrowNotFound)
      co_return std::unexpected(RecoveryError{RecoveryError::BlobDidNotOpen{}});
    co_return std::unexpected(RecoveryError{RecoveryError::Server{std::move(fetched.error())}});
  }
  auto opened = open_escrow_blob(fetched->blob, entropy.span());
  // The fetched bytes are cleared before the result is looked at, so this happens on failure too.
  // The opened blob's version is not passed on.
  crypto::secure_zero(fetched->blob.data(), fetched->blob.size());
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return opened->account_seed;
}

}  // namespace recovery
}  // namespace pn
