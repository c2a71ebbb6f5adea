// Subcommands over transfer-offer sealing: seal a plaintext read from stdin
// to an account key, and open a blob with an account seed (hex in and out).
#include "command.hpp"
#include "domain/crypto/offer_seal.hpp"
#include "hex_args.hpp"

PNCTL_COMMAND(cmd_offer_seal, "offer-seal",
              "<account-pub-hex(32)> : seal stdin to the account key; the blob in hex") {
  if (args.size() != 1) return pnctl::usage_error("offer-seal takes the account's public key in hex");
  auto key = pnctl::hex_arg_n<32>(args[0]);
  if (!key) return pnctl::usage_error("the key must be 32 bytes of hex");
  const std::string text = pnctl::read_stdin();
  auto blob = pn::offer_seal::seal_offer_payload(*key, pn::crypto::as_bytes(text));
  if (!blob) {
    fmt::print(stderr, "{}\n", blob.error().message());
    return 1;
  }
  fmt::print("{}\n", pn::encoding::to_hex(*blob));
  return 0;
}

PNCTL_COMMAND(cmd_offer_open, "offer-open",
              "<account-seed-hex(32)> <blob-hex> : open the blob and read its OfferPlaintext; written back compact") {
  if (args.size() != 2) return pnctl::usage_error("offer-open takes the account's seed and the blob, in hex");
  auto seed = pnctl::hex_arg_n<32>(args[0]);
  auto blob = pnctl::hex_arg(args[1]);
  if (!seed || !blob) return pnctl::usage_error("arguments must be hex (the seed 32 bytes)");
  auto plain = pn::offer_seal::open_offer_payload(*seed, *blob);
  if (!plain) {
    fmt::print(stderr, "{}\n", plain.error().message());
    return 1;
  }
  auto read = pn::offer_seal::read_plaintext(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!read) {
    fmt::print(stderr, "{}\n", read.error().message());
    return 1;
  }
  fmt::print("{}\n", pn::offer_seal::write_plaintext(*read));
  return 0;
}
