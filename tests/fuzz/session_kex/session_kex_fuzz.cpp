// Fuzzes the certificate key exchange's readers of a peer's messages. The
// first byte picks: 0, the rest as a control line whose session-hello or
// session-ack is checked under the seed corpus's account key (so mutations
// of a good hello reach every check); 1, a certificate envelope; 2, a
// base64url key and signature. Beyond crashes: a hello that verifies names a
// certificate of that account, its binding holds on its own, and an
// envelope that decodes encodes back to a text that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "domain/crypto/kex.hpp"
#include "domain/wire/control/control_message.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "session_kex_fuzz: %s\n", what);
  std::abort();
}

// The account of the seed corpus (seed 0x11 repeated).
const pn::crypto::PublicKey32& account_key() {
  static const auto key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x11);
    return pn::crypto::ed25519_from_seed(seed).public_key;
  }();
  return key;
}

void check_fields(const pn::session_kex::HelloFields& fields) {
  auto verified = pn::session_kex::verify_hello(fields, account_key());
  if (!verified) {
    require(verified.error().kind() == pn::ErrorKind::CertInvalid, "a refused hello that is not CertInvalid");
    return;
  }
  require(verified->body.aid == account_key(), "a hello verified under another account");
  auto again = pn::session_kex::verify_session_hello(fields, verified->body);
  require(again && *again == verified->eph_pub, "the binding does not hold on its own");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto message = pn::ControlMessage::decode_line(rest);
      if (!message) return 0;
      if (const auto* hello = message->get_if<pn::control::SessionHello>())
        check_fields(pn::session_kex::fields_of(*hello));
      else if (const auto* ack = message->get_if<pn::control::SessionAck>())
        check_fields(pn::session_kex::fields_of(*ack));
      break;
    }
    case 1: {
      auto cert = pn::cert_envelope::decode(rest);
      if (!cert) {
        require(cert.error().kind() == pn::ErrorKind::CertInvalid, "a refused envelope that is not CertInvalid");
        return 0;
      }
      auto back = pn::cert_envelope::decode(pn::cert_envelope::encode(*cert));
      require(back && *back == *cert, "an envelope does not read back");
      break;
    }
    default: {
      if (auto k = pn::crypto::b64url_decode_32(rest)) require(k->size() == 32, "a key of another length");
      (void)pn::crypto::b64url_decode_64(rest);
      break;
    }
  }
  return 0;
}
