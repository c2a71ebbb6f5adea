/*
 * Reads the pairing file with a key derived from the device seed and hands its contents, then the
 * store itself, to the pairing service.
 */
#include "session/pairing/stored_pairings.hpp"

#include "identity/keystore/store.hpp"
#include "ports/storage_backend.hpp"
#include "services/pairing/pairing_record.hpp"
#include "services/pairing/pairing_service.hpp"

namespace pn::nearby_pairing {

void load_stored_pairings(PairingService& pairing, const std::shared_ptr<StorageBackend>& storage, Keystore& keys) {
  auto nearby = keys.nearby_identity();
  // Without an identity there is no seed to derive a key from, so the service gets neither records
  // nor a store.
  if (!nearby) return;
  PairingStore store{storage->join(kPairingsFile), pairing_store::store_key(nearby->device_seed.span()), storage};
  auto loaded = pairing_store::load(*storage, store.path, store.key.span());
  pairing.load_records(std::move(loaded.records));
  pairing.load_lockouts(loaded.lockouts);
  pairing.load_notice_keys(loaded.notice_keys);
  // Comes last because the move gives up `store`, whose path and key the load reads.
  pairing.set_store(std::move(store));
}

}  // namespace pn::nearby_pairing
