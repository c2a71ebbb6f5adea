// Subcommands over nearby pairing: one whole handshake between two engines
// from fixed keys (for vectors an independent implementation can check),
// and sealing a pairings.bin under a device seed.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/record/record.hpp"
#include "hex_args.hpp"
#include "services/pairing/engine/pairing_engine.hpp"

namespace {

using namespace pn::pairing;

LocalIdentity identity_of(const std::array<std::uint8_t, 32>& seed, const std::array<std::uint8_t, 32>& tls,
                          std::string name) {
  const auto kp = pn::crypto::ed25519_from_seed(seed);
  LocalIdentity me;
  me.name = std::move(name);
  me.device_type = "desktop";
  me.device_seed = kp.seed;
  me.device_pub = kp.public_key;
  me.tls_fp = tls;
  return me;
}

std::string line_of(const NearbyPairingMessage& m) { return *encode_pairing_line(m); }

}  // namespace

PNCTL_COMMAND(cmd_pairing_handshake, "pairing-handshake",
              "<s-seed> <r-seed> <s-eph> <r-eph> <pairing-id> <nonce> <s-tls> <r-tls> : a \"sas\" pairing between two "
              "engines from these hex values; its lines, transcript, words and pairing keys as JSON") {
  if (args.size() != 8) return pnctl::usage_error("pairing-handshake takes eight hexadecimal arguments");
  auto s_seed = pnctl::hex_arg_n<32>(args[0]), r_seed = pnctl::hex_arg_n<32>(args[1]);
  auto s_eph = pnctl::hex_arg_n<32>(args[2]), r_eph = pnctl::hex_arg_n<32>(args[3]);
  auto id = pnctl::hex_arg_n<16>(args[4]), nonce = pnctl::hex_arg_n<16>(args[5]);
  auto s_tls = pnctl::hex_arg_n<32>(args[6]), r_tls = pnctl::hex_arg_n<32>(args[7]);
  if (!s_seed || !r_seed || !s_eph || !r_eph || !id || !nonce || !s_tls || !r_tls)
    return pnctl::usage_error("pairing-handshake: an argument has the wrong length or is not hexadecimal");

  EngineSecrets ss, rs;
  ss.eph_secret = pn::crypto::SecretKey32(*s_eph);
  ss.pairing_id = *id;
  rs.eph_secret = pn::crypto::SecretKey32(*r_eph);
  rs.pairing_id = *id;  // replaced by the hello's anyway
  rs.nonce = *nonce;
  SasMismatchCounter counter;
  auto s = PairingEngine::sender(PairingMode::Sas, identity_of(*s_seed, *s_tls, "sender"), {nullptr, nullptr, &counter},
                                 std::move(ss));
  auto r = PairingEngine::receiver(identity_of(*r_seed, *r_tls, "receiver"), {nullptr, nullptr, &counter}, std::move(rs));

  nlohmann::ordered_json out;
  auto fail = [](std::string_view step, const PairingError& e) {
    fmt::print(stderr, "pnctl: {}: {}\n", step, e.display());
    return 1;
  };
  const NearbyPairingMessage hello = *s.take_pending_hello();
  out["hello"] = line_of(hello);
  auto ack = r.handle(hello);
  if (!ack || ack->size() != 1) return fail("ack", ack ? PairingError::internal("no ack") : ack.error());
  out["ack"] = line_of((*ack)[0]);
  auto eph = s.handle((*ack)[0]);
  if (!eph || eph->size() != 1) return fail("eph-sig", eph ? PairingError::internal("no eph-sig") : eph.error());
  out["eph_sig"] = line_of((*eph)[0]);
  if (auto done = r.handle((*eph)[0]); !done) return fail("eph-sig", done.error());
  const auto& transcript = *r.transcript();
  out["transcript"] = pn::encoding::to_hex(transcript);
  const auto indices = sas_words(transcript);
  out["sas_indices"] = std::vector<int>(indices.begin(), indices.end());
  const auto words = bip39_words(indices);
  out["words"] = words;
  auto rc = r.confirm_sas(r.pairing_id_text(), words);
  auto sc = s.confirm_sas(s.pairing_id_text(), words);
  if (!rc || !*rc) return fail("receiver confirm", rc ? PairingError::internal("no line") : rc.error());
  if (!sc || !*sc) return fail("sender confirm", sc ? PairingError::internal("no line") : sc.error());
  if (auto f = r.handle(**sc); !f) return fail("receiver completion", f.error());
  if (auto f = s.handle(**rc); !f) return fail("sender completion", f.error());
  if (!s.completed_record() || !r.completed_record()) return fail("completion", PairingError::internal("not verified"));
  out["pairing_key_sender"] = pn::encoding::to_hex(s.completed_record()->pairing_key);
  out["pairing_key_receiver"] = pn::encoding::to_hex(r.completed_record()->pairing_key);
  fmt::print("{}\n", out.dump());
  return 0;
}

PNCTL_COMMAND(cmd_pairing_store_seal, "pairing-store-seal",
              "<device-seed> : seal the PairingFile JSON of stdin as pairings.bin bytes (hex) under the seed's store key") {
  if (args.size() != 1) return pnctl::usage_error("pairing-store-seal takes the device seed in hex");
  auto seed = pnctl::hex_arg_n<32>(args[0]);
  if (!seed) return pnctl::usage_error("pairing-store-seal: the seed must be 32 bytes of hex");
  auto file = pn::record::read<pn::PairingFile>(pnctl::read_stdin());
  if (!file) {
    fmt::print(stderr, "pnctl: {}\n", file.error().display());
    return 1;
  }
  const auto key = pn::pairing_store::store_key(*seed);
  auto bytes = pn::pairing_store::seal(*file, key.span());
  if (!bytes) {
    fmt::print(stderr, "pnctl: {}\n", bytes.error().display());
    return 1;
  }
  fmt::print("{}\n", pn::encoding::to_hex(*bytes));
  return 0;
}
