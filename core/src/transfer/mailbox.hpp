#pragma once
// The mailbox envelope: one file (or its tail) for one recipient X25519 key,
// as numbered blocks the account server stores without reading them.
//
//   block 0:  u32be N | wrap record (80) | u32be S | sealed MetaJson (S) | proof | zeros to B + 20
//   proof:    u32be 65 | 01 | Ed25519 signature of the sending account (crypto/mailbox.hpp)
//   block j:  the in-band block frame of data index j - 1 (block_ingest.hpp),
//             the envelope's session id in the place of the session context
//
// The writer reads the source once for the hashes and again for each data
// block it builds; no data block is kept beyond the one being built.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "transfer/mailbox_error.hpp"

namespace pn::mailbox {

inline constexpr std::uint32_t kMaxPlainBlock = 4'194'284;  // the largest wire block is 4 MiB
inline constexpr std::size_t kGroupNameCap = 256;

using SecretId16 = crypto::SecretArray<16>;

struct EnvelopeGroup {
  std::string id;
  std::string name;
};

// The sealed metadata, as written and as a reader kept it.
struct MetaJson {
  std::string session_id_hex;
  std::string file_id_hex;
  std::uint32_t pb = 0;
  std::uint64_t file_size = 0;
  std::string full_sha_hex;
  std::string filename;
  std::string mime;
  std::vector<std::string> block_hashes_hex;
  std::uint64_t file_offset = 0;
  std::string assembled_sha_hex;  // "" for a whole file
  std::string from_device;        // "" when absent
  std::optional<EnvelopeGroup> group;
};

// The compact text, members in their fixed order (group members only with a group).
std::string write_meta(const MetaJson& meta);
// The reader's rules: Protocol "meta: {}" for text that is not an object of
// the required members and types, or that names a member twice; a
// from_device or group that fails its shape is dropped, a kept group name cut
// to 256 bytes at a character boundary. The hex values are checked later.
Result<MetaJson> read_meta(std::string_view text);

// B for a source of `length` bytes: InvalidArgument "empty source file" or
// "source too large for the mailbox envelope (>~512 GiB)".
Result<std::uint32_t> choose_block_size(std::uint64_t length, std::size_t filename_len, std::size_t mime_len);

struct EnvelopeSource {
  std::filesystem::path path;
  crypto::PublicKey32 recipient_key{};
  std::string filename;
  std::string mime;
  std::string from_device;
  std::uint64_t start_offset = 0;
  std::uint64_t length = 0;
  std::uint64_t file_offset = 0;
  std::string assembled_sha_hex;
  std::optional<EnvelopeGroup> group;
  // The sending account's seed: it signs block 0. Without it the envelope
  // carries no proof, and receivers refuse it.
  std::optional<crypto::SecretKey32> signer;
};

struct MailboxEnvelope {
  std::vector<std::uint8_t> block0;  // wire form, B + 20 bytes
  std::filesystem::path source;
  crypto::SecretKey32 envelope_key;
  SecretId16 session_id;
  SecretId16 file_id;
  std::uint64_t start_offset = 0;
  std::uint64_t length = 0;         // L
  std::uint32_t block_count = 0;    // P + 1
  std::uint32_t block_size = 0;     // B + 20
  std::uint32_t plain_block = 0;    // B
  std::uint32_t data_blocks = 0;    // P
  std::uint64_t wire_size = 0;
  std::string envelope_hash;        // lowercase hex
  // Each data block's plaintext hash: a block built again later is checked
  // against it before it is sealed, so a source that changed since the build
  // never puts a second plaintext under a nonce already used.
  std::vector<crypto::Digest32> block_hashes;
  // Each data block's wire SHA-256, taken while the envelope hash was: an
  // upload checks the block it builds again against it, and sends it as the
  // block's digest. Empty for an envelope restored from its record.
  std::vector<crypto::Digest32> wire_digests;
};

// Blocks; run on the blocking pool. Io "open source: {}", "seek source: {}",
// "read source: {}", "source length changed during read ({} != {})";
// CertInvalid for a recipient key of low order; Internal "mailbox header
// does not fit block 0 (shape estimate too low)".
Result<MailboxEnvelope> build_envelope(const EnvelopeSource& source, crypto::RandomSource& random = crypto::os_random());

// Block k's wire bytes, read again from the source for a data block: Io
// "open source: {}", "seek source: {}", "read source block: {}", "source file
// changed during transfer (block {} differs from the envelope)";
// InvalidArgument "block index {} out of range (block_count {})".
Result<std::vector<std::uint8_t>> envelope_block(const MailboxEnvelope& envelope, std::uint64_t index);
// The same bytes in a text buffer, as the HTTP client sends a body.
Result<std::string> envelope_wire_block(const MailboxEnvelope& envelope, std::uint64_t index);

// A block as an upload puts it: its wire bytes and their SHA-256. A data
// block with a recorded wire digest is checked against that (the same
// source bytes seal to the same frame) instead of its plaintext hash, so
// each byte is hashed once; the refusal is the same.
struct WireBlock {
  std::string bytes;
  crypto::Digest32 digest{};
};
Result<WireBlock> envelope_put_block(const MailboxEnvelope& envelope, std::uint64_t index);

// Io "stat source: {}".
Result<std::uint64_t> stat_source(const std::filesystem::path& path);

// The whole-file form of a sender.
Result<MailboxEnvelope> build_whole_file(const std::filesystem::path& path, const crypto::PublicKey32& recipient_key,
                                         std::string filename, std::string mime, std::string from_device,
                                         const crypto::SecretKey32& signer);
// The friend form: a resume offset d of 0 sends the whole file, 0 < d < length
// its tail (with the complete file's SHA-256 as hex); InvalidArgument
// "remainder offset {} at/past source EOF {}" past that.
Result<MailboxEnvelope> build_friend_file(const std::filesystem::path& path, const crypto::PublicKey32& recipient_key,
                                          std::string filename, std::string from_device,
                                          std::optional<EnvelopeGroup> group, std::uint64_t resume_offset,
                                          std::string assembled_sha_hex, const crypto::SecretKey32& signer);

struct OpenedEnvelope {
  crypto::SecretKey32 envelope_key;
  SecretId16 session_id;
  SecretId16 file_id;
  crypto::Digest32 full_sha{};
  std::vector<crypto::Digest32> block_hashes;
  std::uint32_t pb = 0;
  std::uint64_t file_size = 0;
  std::string filename;
  std::string mime;
  std::uint64_t file_offset = 0;
  std::optional<crypto::Digest32> assembled_sha;
  std::optional<std::string> from_device;
  std::optional<std::string> group_id;
  std::optional<std::string> group_name;
  // The sender's proof, when block 0 carries one, and what it signs.
  std::optional<crypto::Signature64> sender_sig;
  crypto::Bytes signed_message;
};

// The item proven to come from the account whose key is given:
// VerificationFailed "mailbox item carries no proof of its sender" or
// "mailbox item is not signed by account {}" (the key's id).
Status verify_sender(const OpenedEnvelope& opened, const crypto::PublicKey32& account_key);

// What builds the same envelope again after a restart: block 0's content
// (its first 4 + N bytes), its keys and where its bytes come from.
struct EnvelopeRecord {
  std::vector<std::uint8_t> block0_content;
  std::filesystem::path source;
  crypto::SecretKey32 envelope_key;
  SecretId16 session_id;
  SecretId16 file_id;
  std::uint64_t start_offset = 0;
  std::uint64_t length = 0;
  std::uint32_t block_size = 0;  // B + 20
  std::uint64_t wire_size = 0;
  std::string envelope_hash;
};
EnvelopeRecord record_of(const MailboxEnvelope& envelope);
// The envelope again, its block hashes read back from its own sealed
// metadata: Protocol "restore mailbox envelope: {}" for a record that does
// not hold together.
Result<MailboxEnvelope> restore_envelope(const EnvelopeRecord& record);

// Block 0 as downloaded, tried with each offered secret in order; never
// trusts the block. NoUnwrapKey without a secret; when none opens it,
// Envelope with the error of the secret that unwrapped the envelope key (its
// metadata is what failed), else the last attempt's.
MailboxResult<OpenedEnvelope> open_block0(std::span<const std::uint8_t> block0,
                                          std::span<const crypto::SecretKey32> secrets);

}  // namespace pn::mailbox
