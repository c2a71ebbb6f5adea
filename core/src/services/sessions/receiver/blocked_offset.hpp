#pragma once
// The measure a blocked transfer's stall check compares: the largest
// committed sealed offset among the session's files, as the data-path
// handler reports them.

#include <cstdint>
#include <functional>
#include <optional>

#include "services/sessions/session_types/receive_session_record.hpp"
#include "transfer/resume_state.hpp"

namespace pn::sessions {

// The progress of one file of one session (session id, file id), or none.
using FileProgressLookup = std::function<std::optional<transfer::BlockProgress>(const std::array<std::uint8_t, 16>&,
                                                                                const std::array<std::uint8_t, 16>&)>;

// 0 when no file has progress. The record's size lock is held only while
// its keys are copied; keys that are not 16 bytes of hex are skipped.
std::uint64_t largest_committed_offset(const FileProgressLookup& progress, ReceiveSessionRecord& record);

}  // namespace pn::sessions
