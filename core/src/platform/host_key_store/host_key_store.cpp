/*
 * Holds the process-wide key store and remembers whether a trial wrap and unwrap with it worked.
 * Installing a store resets the remembered answer, and probe() either returns that answer or runs
 * the trial and records it. The store and the answer have separate locks, which are never held
 * together or while a store method runs, so a slow store does not block readers of either.
 */
#include "platform/host_key_store/host_key_store.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "domain/crypto/primitives.hpp"

namespace pn {

std::string_view key_protection_name(KeyProtection p) {
  switch (p) {
    case KeyProtection::IosKeychainSecureEnclave: return "IosKeychainSecureEnclave";
    case KeyProtection::IosKeychain: return "IosKeychain";
    case KeyProtection::AndroidKeystoreStrongBox: return "AndroidKeystoreStrongBox";
    case KeyProtection::AndroidKeystoreTee: return "AndroidKeystoreTee";
    case KeyProtection::AndroidKeystoreSoftware: return "AndroidKeystoreSoftware";
    case KeyProtection::DesktopOsKeyring: return "DesktopOsKeyring";
    case KeyProtection::PassphraseWrappedFile: return "PassphraseWrappedFile";
  }
  // Reached only by a value outside the enumerators above.
  return "DesktopOsKeyring";
}

namespace host_key_store {

namespace {

struct Slot {
  std::shared_mutex lock;  // "host key store lock"
  std::shared_ptr<HostKeyStore> store;
};

struct ProbeCache {
  std::shared_mutex lock;  // "host key store probe lock"
  // 2 means not probed yet, 1 that the trial worked, 0 that it failed.
  std::uint8_t value = 2;
};

Slot& slot() {
  static Slot s;
  return s;
}

ProbeCache& cache() {
  static ProbeCache c;
  return c;
}

// Any fixed value serves; it only keeps the probe apart from real wraps.
constexpr std::string_view kProbeEntropy = "pnprobe1";

}  // namespace

void set(std::shared_ptr<HostKeyStore> store) {
  {
    std::unique_lock l(slot().lock);
    slot().store = std::move(store);
  }
  std::unique_lock l(cache().lock);
  cache().value = 2;
}

// The returned shared_ptr keeps the store alive for its user even if set() replaces it meanwhile.
std::shared_ptr<HostKeyStore> current() {
  std::shared_lock l(slot().lock);
  return slot().store;
}

std::uint8_t probe_cache() {
  std::shared_lock l(cache().lock);
  return cache().value;
}

bool probe() {
  auto store = current();
  // Without a store the answer is false and is not remembered.
  if (!store) return false;
  {
    std::shared_lock l(cache().lock);
    if (cache().value != 2) return cache().value == 1;
  }
  std::array<std::uint8_t, 32> test{};
  test.fill(0x5A);
  const auto entropy = crypto::as_bytes(kProbeEntropy);
  bool outcome = false;
  if (auto wrapped = store->wrap(test, entropy)) {
    // The unwrap must give back the same 32 bytes; succeeding with others counts as a failure.
    if (auto back = store->unwrap(*wrapped, entropy)) outcome = crypto::ct_equal(*back, test);
    // Runs whether or not the unwrap worked, so the store can drop whatever it kept for the trial.
    store->forget(*wrapped);
  }
  std::unique_lock l(cache().lock);
  cache().value = outcome ? 1 : 0;
  return outcome;
}

void forget(std::span<const std::uint8_t> wrapped) {
  if (auto store = current()) store->forget(wrapped);
}

}  // namespace host_key_store
}  // namespace pn
