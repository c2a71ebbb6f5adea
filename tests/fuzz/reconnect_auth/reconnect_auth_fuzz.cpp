// Fuzzes the readers of the two unauthenticated lines of a BLE reconnect: the
// input as a control line, and a "reconnect-challenge" or "reconnect-proof"
// in it checked as the answerer and the opener check them, under a fixed
// pairing key. Beyond crashes: only the proof made under the key over the
// decoded challenge is accepted, and no altered character of it is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/crypto/encoding.hpp"
#include "domain/wire/control/control_message.hpp"
#include "domain/wire/control/session_messages.hpp"
#include "wires/ble/reconnect_auth.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "reconnect_auth_fuzz: %s\n", what);
  std::abort();
}

const pn::wires::ble::PairingKey kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The expected proof is accepted; with one character changed it is not.
void only_the_proof(const pn::crypto::Digest32& expected) {
  std::string right = pn::encoding::to_hex(expected);
  require(pn::wires::ble::proof_matches(expected, right), "the right proof is accepted");
  for (std::size_t i = 0; i < right.size(); i += 7) {
    std::string bad = right;
    bad[i] = bad[i] == '0' ? '1' : '0';
    require(!pn::wires::ble::proof_matches(expected, bad), "an altered proof is refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The input as a proof's hex text, against a fixed challenge's answer.
  static const std::vector<std::uint8_t> kChallenge(16, 0xA5);
  const auto answer = pn::wires::ble::answer_proof(kKey, kChallenge);
  if (pn::wires::ble::proof_matches(answer, text))
    require(pn::encoding::from_hex(text) == std::vector<std::uint8_t>(answer.begin(), answer.end()),
            "a proof is accepted only for the answer's bytes");
  (void)pn::wires::ble::decode_challenge(text);

  auto msg = pn::ControlMessage::decode_line(text);
  if (!msg) return 0;
  if (const auto* c = msg->get_if<pn::control::ReconnectChallenge>()) {
    auto bytes = pn::wires::ble::decode_challenge(c->challenge);
    if (!bytes) return 0;
    require(!bytes->empty(), "a decoded challenge has bytes");
    const bool proven = pn::wires::ble::opener_proven(kKey, c->claimed_device_id, *bytes, c->opener_proof);
    const auto expected = pn::wires::ble::opener_proof(kKey, c->claimed_device_id, *bytes);
    require(proven == pn::wires::ble::proof_matches(expected, c->opener_proof), "the opener check is the proof's");
    only_the_proof(expected);
    only_the_proof(pn::wires::ble::answer_proof(kKey, *bytes));
  } else if (const auto* p = msg->get_if<pn::control::ReconnectProof>()) {
    (void)pn::wires::ble::proof_matches(answer, p->proof);
  }
  return 0;
}
