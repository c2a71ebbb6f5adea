/*
 * Builds repeatable device identities from a seed byte and records listener callbacks as short
 * text lines that tests compare or search by prefix.
 */
#pragma once
// Devices and a recording listener for the pairing tests.

#include <mutex>
#include <string>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "ports/pairing_listener.hpp"
#include "services/pairing/engine/pairing_engine.hpp"

namespace pn::pairing::test {

// A device from a seed byte: its Ed25519 key from 32 copies of the byte and
// a TLS fingerprint of 32 copies of byte + 1.
inline LocalIdentity device(std::uint8_t seed, std::string name = "device") {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  const auto kp = crypto::ed25519_from_seed(s);
  LocalIdentity me;
  me.name = std::move(name);
  me.device_type = "desktop";
  me.device_seed = kp.seed;
  me.device_pub = kp.public_key;
  // device(1) gets a fingerprint of bytes 2, so it differs from its own seed bytes; the cast makes
  // seed 255 wrap to 0.
  me.tls_fp.fill(static_cast<std::uint8_t>(seed + 1));
  return me;
}

class RecordingPairingListener final : public PairingListener {
 public:
  void on_sas_ready(std::string id, std::string device, std::vector<std::string> sas) override {
    // add takes m_ itself and the mutex is not recursive, so it must finish before the lock below
    // is taken.
    add("sas " + id.substr(0, 4) + " " + device.substr(0, 4));
    std::lock_guard l(m_);
    words = std::move(sas);
  }
  void on_verified(std::string id, std::string device) override { add("verified " + id.substr(0, 4) + " " + device.substr(0, 4)); }
  void on_failed(std::string id, PnError error) override {
    // Tests cut this line at its first colon to get the message.
    add("failed " + id.substr(0, 4) + " " + std::string(error.kind_name()) + ": " + error.message());
  }
  void on_waiting(std::string id, std::string device) override { add("waiting " + id.substr(0, 4) + " " + device.substr(0, 4)); }
  void on_state_changed(std::string device, PairingState state) override {
    add("state " + device.substr(0, 4) + " " + std::to_string(static_cast<int>(state)));
  }
  // Returns a copy made under the lock, so callers can index it while further callbacks arrive.
  std::vector<std::string> calls() {
    std::lock_guard l(m_);
    return calls_;
  }
  std::vector<std::string> last_words() {
    std::lock_guard l(m_);
    return words;
  }
  bool saw(std::string_view prefix) {
    // Goes through calls(), which locks; holding m_ here would lock it twice.
    for (const auto& c : calls())
      if (c.starts_with(prefix)) return true;
    return false;
  }

 private:
  void add(std::string c) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(c));
  }
  std::mutex m_;
  std::vector<std::string> calls_;
  std::vector<std::string> words;
};

}  // namespace pn::pairing::test
