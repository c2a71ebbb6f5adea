#pragma once
// The host key store: a process-wide slot through which a platform may offer
// its own key protection in place of the user data protection layer, with a
// cached round-trip probe. The desktop program leaves the slot empty.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "domain/crypto/secret.hpp"

namespace pn {

// How the key store's file key is protected; the page sees the variant name.
enum class KeyProtection : std::uint8_t {
  IosKeychainSecureEnclave,
  IosKeychain,
  AndroidKeystoreStrongBox,
  AndroidKeystoreTee,
  AndroidKeystoreSoftware,
  DesktopOsKeyring,
  PassphraseWrappedFile,
};

std::string_view key_protection_name(KeyProtection p);

class HostKeyStore {
 public:
  virtual ~HostKeyStore() = default;
  // The protection the host store gives; nothing when it cannot tell.
  virtual std::optional<KeyProtection> protection_level() = 0;
  virtual std::optional<std::vector<std::uint8_t>> wrap(std::span<const std::uint8_t> data,
                                                        std::span<const std::uint8_t> entropy) = 0;
  virtual std::optional<crypto::SecretBytes> unwrap(std::span<const std::uint8_t> wrapped,
                                                    std::span<const std::uint8_t> entropy) = 0;
  virtual void forget(std::span<const std::uint8_t> wrapped) = 0;
};

namespace host_key_store {

// Fills (or empties, with nullptr) the slot; the probe cache starts over.
void set(std::shared_ptr<HostKeyStore> store);

std::shared_ptr<HostKeyStore> current();

// True when a host store is registered and round-trips a test key. The
// outcome is cached once a store is registered.
bool probe();

// 2 before a probe, else the outcome (1 passed, 0 failed).
std::uint8_t probe_cache();

// Lets the registered store release what it keeps for these wrapped bytes.
void forget(std::span<const std::uint8_t> wrapped);

}  // namespace host_key_store
}  // namespace pn
