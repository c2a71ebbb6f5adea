#pragma once
// The limits a decoded message is held to before it is handed on, per kind,
// in the order the kind lists them. The first broken one refuses the line
// with its own text (Protocol, no "control decode: " prefix).

#include <cstddef>
#include <string_view>

#include "domain/pn_error.hpp"

namespace pn::control {

class ControlMessage;

// The short-text cap of the vocabulary.
inline constexpr std::size_t kShortTextMax = 46;
inline constexpr std::size_t kSdpMax = 65536;
inline constexpr std::size_t kIceCandidateMax = 4096;
inline constexpr std::size_t kSsidMax = 32;
inline constexpr std::size_t kPskMax = 63;
inline constexpr std::size_t kProfileFieldsMax = 1032;
inline constexpr std::size_t kProfileKeyMax = 256;
inline constexpr std::size_t kProfileValueMax = 4096;
inline constexpr std::size_t kRotationRecordsMax = 16;
inline constexpr std::size_t kSealedEntriesMax = 256;
inline constexpr std::size_t kSealedEnvMax = 4096;

Status check_decoded(const ControlMessage& message);

}  // namespace pn::control
