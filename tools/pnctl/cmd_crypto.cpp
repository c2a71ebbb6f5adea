// Subcommands over the crypto primitives and key derivation; every byte
// argument and result is hexadecimal.
#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/crypto/merkle.hpp"
#include "domain/crypto/primitives.hpp"
#include "hex_args.hpp"

namespace {

using pn::encoding::to_hex;
namespace crypto = pn::crypto;

int print_hex(std::span<const std::uint8_t> bytes) {
  fmt::print("{}\n", to_hex(bytes));
  return 0;
}

}  // namespace

PNCTL_COMMAND(cmd_sha256, "sha256", "<data-hex> : SHA-256") {
  if (args.size() != 1) return pnctl::usage_error("sha256 takes one hex argument");
  auto data = pnctl::hex_arg(args[0]);
  if (!data) return pnctl::usage_error("'{}' is not hex", args[0]);
  return print_hex(crypto::sha256(*data));
}

PNCTL_COMMAND(cmd_hmac, "hmac-sha256", "<key-hex> <data-hex> : HMAC-SHA256") {
  if (args.size() != 2) return pnctl::usage_error("hmac-sha256 takes a key and data, in hex");
  auto key = pnctl::hex_arg(args[0]);
  auto data = pnctl::hex_arg(args[1]);
  if (!key || !data) return pnctl::usage_error("arguments must be hex");
  return print_hex(crypto::hmac_sha256(*key, *data));
}

PNCTL_COMMAND(cmd_extract, "hkdf-extract", "<salt-hex> <ikm-hex> : HKDF-SHA256 extract (the PRK)") {
  if (args.size() != 2) return pnctl::usage_error("hkdf-extract takes a salt and input keying material, in hex");
  auto salt = pnctl::hex_arg(args[0]);
  auto ikm = pnctl::hex_arg(args[1]);
  if (!salt || !ikm) return pnctl::usage_error("arguments must be hex");
  return print_hex(crypto::kdf::hkdf_extract(*salt, *ikm));
}

PNCTL_COMMAND(cmd_expand, "hkdf-expand", "<prk-hex(32)> <info-hex> <length> : HKDF-SHA256 expand") {
  if (args.size() != 3) return pnctl::usage_error("hkdf-expand takes a PRK, info and a length");
  auto prk = pnctl::hex_arg_n<32>(args[0]);
  auto info = pnctl::hex_arg(args[1]);
  auto len = pnctl::int_arg<std::size_t>(args[2]);
  if (!prk || !info) return pnctl::usage_error("the PRK must be 32 bytes of hex and info hex");
  if (!len || *len > crypto::kdf::kMaxExpandLength)
    return pnctl::usage_error("length must be 0 to {}", crypto::kdf::kMaxExpandLength);
  return print_hex(crypto::kdf::hkdf_expand(*prk, crypto::ByteView(*info), *len));
}

PNCTL_COMMAND(cmd_expand32, "hkdf-expand32", "<prk-hex(32)> <info-hex> : HKDF-SHA256 expand to 32 bytes") {
  if (args.size() != 2) return pnctl::usage_error("hkdf-expand32 takes a PRK and info");
  auto prk = pnctl::hex_arg_n<32>(args[0]);
  auto info = pnctl::hex_arg(args[1]);
  if (!prk || !info) return pnctl::usage_error("the PRK must be 32 bytes of hex and info hex");
  return print_hex(crypto::kdf::hkdf_expand32(*prk, crypto::ByteView(*info)));
}

PNCTL_COMMAND(cmd_labelled, "labelled-key", "<key-hex(32)> <first-hex> <second-hex> : the reconnect-opener MAC") {
  if (args.size() != 3) return pnctl::usage_error("labelled-key takes a key and two parts");
  auto key = pnctl::hex_arg_n<32>(args[0]);
  auto first = pnctl::hex_arg(args[1]);
  auto second = pnctl::hex_arg(args[2]);
  if (!key || !first || !second) return pnctl::usage_error("the key must be 32 bytes of hex, the parts hex");
  return print_hex(crypto::derive_labelled_key(*key, *first, *second));
}

PNCTL_COMMAND(cmd_merkle, "merkle-root", "[block-hash-hex(32) ...] : merkle root of block hashes") {
  std::vector<crypto::Digest32> hashes;
  for (const auto& a : args) {
    auto h = pnctl::hex_arg_n<32>(a);
    if (!h) return pnctl::usage_error("'{}' is not a 32-byte hex hash", a);
    hashes.push_back(*h);
  }
  return print_hex(crypto::merkle_root(hashes));
}

PNCTL_COMMAND(cmd_seal, "aead-seal", "<key-hex(32)> <nonce-hex(12)> <aad-hex> <plaintext-hex> : ChaCha20-Poly1305") {
  if (args.size() != 4) return pnctl::usage_error("aead-seal takes key, nonce, aad and plaintext");
  auto key = pnctl::hex_arg_n<32>(args[0]);
  auto nonce = pnctl::hex_arg_n<12>(args[1]);
  auto aad = pnctl::hex_arg(args[2]);
  auto plain = pnctl::hex_arg(args[3]);
  if (!key || !nonce || !aad || !plain) return pnctl::usage_error("bad hex argument or length");
  return print_hex(crypto::aead::seal(*key, *nonce, *aad, *plain));
}

PNCTL_COMMAND(cmd_open, "aead-open", "<key-hex(32)> <nonce-hex(12)> <aad-hex> <sealed-hex> : open, exit 1 if forged") {
  if (args.size() != 4) return pnctl::usage_error("aead-open takes key, nonce, aad and ciphertext");
  auto key = pnctl::hex_arg_n<32>(args[0]);
  auto nonce = pnctl::hex_arg_n<12>(args[1]);
  auto aad = pnctl::hex_arg(args[2]);
  auto sealed = pnctl::hex_arg(args[3]);
  if (!key || !nonce || !aad || !sealed) return pnctl::usage_error("bad hex argument or length");
  auto plain = crypto::aead::open(*key, *nonce, *aad, *sealed);
  if (!plain) {
    fmt::print(stderr, "pnctl: authentication failed\n");
    return 1;
  }
  return print_hex(*plain);
}

PNCTL_COMMAND(cmd_ed_pub, "ed25519-public", "<seed-hex(32)> : the public key of a seed") {
  if (args.size() != 1) return pnctl::usage_error("ed25519-public takes a seed");
  auto seed = pnctl::hex_arg_n<32>(args[0]);
  if (!seed) return pnctl::usage_error("the seed must be 32 bytes of hex");
  return print_hex(crypto::ed25519_from_seed(*seed).public_key);
}

PNCTL_COMMAND(cmd_ed_sign, "ed25519-sign", "<seed-hex(32)> <message-hex> : signature") {
  if (args.size() != 2) return pnctl::usage_error("ed25519-sign takes a seed and a message");
  auto seed = pnctl::hex_arg_n<32>(args[0]);
  auto msg = pnctl::hex_arg(args[1]);
  if (!seed || !msg) return pnctl::usage_error("bad hex argument or length");
  return print_hex(crypto::ed25519_sign(*seed, *msg));
}

PNCTL_COMMAND(cmd_ed_verify, "ed25519-verify", "<public-hex(32)> <message-hex> <sig-hex(64)> : strict, {\"valid\":b}") {
  if (args.size() != 3) return pnctl::usage_error("ed25519-verify takes a key, a message and a signature");
  auto pub = pnctl::hex_arg_n<32>(args[0]);
  auto msg = pnctl::hex_arg(args[1]);
  auto sig = pnctl::hex_arg_n<64>(args[2]);
  if (!pub || !msg || !sig) return pnctl::usage_error("bad hex argument or length");
  fmt::print("{}\n", nlohmann::json{{"valid", crypto::ed25519_verify(*pub, *msg, *sig)}}.dump());
  return 0;
}

PNCTL_COMMAND(cmd_x25519, "x25519", "<secret-hex(32)> [peer-public-hex(32)] : public key, or shared secret") {
  if (args.empty() || args.size() > 2) return pnctl::usage_error("x25519 takes a secret and an optional peer key");
  auto secret = pnctl::hex_arg_n<32>(args[0]);
  if (!secret) return pnctl::usage_error("the secret must be 32 bytes of hex");
  if (args.size() == 1) return print_hex(crypto::x25519_from_secret(*secret).public_key);
  auto peer = pnctl::hex_arg_n<32>(args[1]);
  if (!peer) return pnctl::usage_error("the peer key must be 32 bytes of hex");
  auto shared = crypto::x25519(*secret, *peer);
  if (!shared) {
    fmt::print(stderr, "pnctl: low-order peer key\n");
    return 1;
  }
  return print_hex(*shared);
}
