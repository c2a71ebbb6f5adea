#pragma once
// The control seal's replay and send floors in the data directory
// ("control_seal_floors.json"), written atomically through the storage.

#include <memory>
#include <string_view>

#include "ports/storage_backend.hpp"
#include "services/control/seal_floors.hpp"

namespace pn::control {

inline constexpr std::string_view kSealFloorsFile = "control_seal_floors.json";

std::shared_ptr<SealFloorStore> file_floor_store(std::shared_ptr<StorageBackend> storage);

}  // namespace pn::control
