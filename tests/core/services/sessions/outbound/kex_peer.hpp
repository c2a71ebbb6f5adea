#pragma once
// A test device of an account (seeds of repeated bytes, an account-signed
// certificate) and a scripted certificate key-exchange responder for it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "services/sessions/outbound/cert_kex.hpp"
#include "support/fake_wire.hpp"
#include "support/fill_keys.hpp"

namespace pn::outbound::test {

struct KexDevice {
  crypto::SecretKey32 account_seed;
  crypto::SecretKey32 device_seed;
  crypto::PublicKey32 account_pub{};
  crypto::PublicKey32 device_pub{};
  SignedCertBody cert;
  std::string tls_fp_hex;

  KexDevice(std::uint8_t account, std::uint8_t device, std::string name = "peer")
      : account_seed(pn::test::key_of(account)), device_seed(pn::test::key_of(device)) {
    account_pub = crypto::ed25519_from_seed(account_seed).public_key;
    device_pub = crypto::ed25519_from_seed(device_seed).public_key;
    cert = sign_device_cert(CertBody{1, account_pub, device_pub, std::move(name), "laptop", 0}, account_seed);
    tls_fp_hex = encoding::to_hex(pn::test::pub_of(static_cast<std::uint8_t>(device ^ 0x5a)));
  }

  KexIdentity identity() const { return {device_seed, device_pub, cert, tls_fp_hex, account_pub}; }
};

// What the responder saw and derived.
struct PeerRecord {
  std::vector<control::SessionHello> hellos;
  std::optional<crypto::SecretKey32> session_key;
};

// Reads hellos; after `answer_after` of them sends `before` then an ack
// built by `make_ack` (a fresh accepted one when it returns nothing).
struct ScriptedResponder {
  const KexDevice* me;
  int answer_after = 1;
  std::vector<ControlMessage> before;
  std::function<std::optional<control::SessionAck>(const control::SessionHello&)> make_ack;
  std::shared_ptr<PeerRecord> record = std::make_shared<PeerRecord>();
};

boost::asio::awaitable<void> run_responder(std::shared_ptr<pn::test::FakeWire> wire, ScriptedResponder script);

// A sibling of the account on the wire: it answers the key exchange as `who`,
// reads the first sealed line from `our_pub` into `seen`, then sends `lines`.
boost::asio::awaitable<void> run_sealed_sibling(std::shared_ptr<pn::test::FakeWire> wire, const KexDevice* who,
                                                crypto::PublicKey32 our_pub, std::vector<ControlMessage> lines,
                                                std::shared_ptr<std::vector<ControlMessage>> seen);

}  // namespace pn::outbound::test
