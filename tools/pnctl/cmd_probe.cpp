// Subcommands over the key-possession probe's computations.
#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/probe.hpp"
#include "hex_args.hpp"

namespace probe = pn::crypto::probe;
using pn::encoding::to_hex;

// Prints what both ends should compute from the same inputs, so another implementation can be
// compared value by value. The proof covers the nonce, while the ack also takes in the session id.
PNCTL_COMMAND(cmd_probe_proof, "probe-proof",
              "<session-key-hex(32)> <session-id-hex(16)> <nonce-hex(16)> : the prover's key, proof and expected ack") {
  if (args.size() != 3) return pnctl::usage_error("probe-proof takes a session key, a session id and a nonce");
  auto key = pnctl::hex_arg_n<32>(args[0]);
  auto sid = pnctl::hex_arg_n<16>(args[1]);
  auto nonce = pnctl::hex_arg_n<16>(args[2]);
  if (!key || !sid || !nonce) return pnctl::usage_error("bad hex argument or length");
  // Proof and ack are both made with this derived key, not with the session key itself.
  const auto pk = probe::probe_key(*key);
  nlohmann::ordered_json out{{"probe_key", to_hex(pk)},
                             {"proof", to_hex(probe::proof(pk, *nonce))},
                             {"ack_proof", to_hex(probe::ack_proof(pk, *sid, *nonce))}};
  fmt::print("{}\n", out.dump());
  return 0;
}

// Only the key is decoded here. The other three go to the answer function as the texts they were
// received as, so it is that function, not the argument check, that judges a malformed one.
PNCTL_COMMAND(cmd_probe_answer, "probe-answer",
              "<session-key-hex(32)> <sessionId> <nonce> <proof> : the answerer's reply {ok, ackProof}") {
  if (args.size() != 4) return pnctl::usage_error("probe-answer takes a session key and the three received texts");
  auto key = pnctl::hex_arg_n<32>(args[0]);
  if (!key) return pnctl::usage_error("the session key must be 32 bytes of hex");
  const auto a = probe::answer(*key, args[1], args[2], args[3]);
  nlohmann::ordered_json out{{"ok", a.ok}, {"ackProof", a.ack_proof}};
  fmt::print("{}\n", out.dump());
  return 0;
}

// The exit code is 0 even when the ack does not match, so a caller has to read "ok". The ack is
// passed on as text, and the probe key is derived again from the session key.
PNCTL_COMMAND(cmd_probe_check, "probe-ack-check",
              "<session-key-hex(32)> <session-id-hex(16)> <nonce-hex(16)> <ackProof> : the prover's check {ok}") {
  if (args.size() != 4) return pnctl::usage_error("probe-ack-check takes a session key, session id, nonce and ackProof");
  auto key = pnctl::hex_arg_n<32>(args[0]);
  auto sid = pnctl::hex_arg_n<16>(args[1]);
  auto nonce = pnctl::hex_arg_n<16>(args[2]);
  if (!key || !sid || !nonce) return pnctl::usage_error("bad hex argument or length");
  const bool ok = probe::ack_matches(probe::probe_key(*key), *sid, *nonce, args[3]);
  fmt::print("{}\n", nlohmann::json{{"ok", ok}}.dump());
  return 0;
}
