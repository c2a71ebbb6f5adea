#pragma once
// The pairing records of earlier runs, loaded at open: with a nearby
// identity only, from the store its device seed keys, which keeps the
// mismatch counts from then on.

#include <memory>

namespace pn {
class Keystore;
class PairingService;
class StorageBackend;
}  // namespace pn

namespace pn::nearby_pairing {

void load_stored_pairings(PairingService& pairing, const std::shared_ptr<StorageBackend>& storage, Keystore& keys);

}  // namespace pn::nearby_pairing
