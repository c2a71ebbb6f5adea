#pragma once
// How far this device has committed one file of an incoming session, as the
// page asks for it by the session's and the file's hexadecimal ids.

#include <memory>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"
#include "transfer/resume_state.hpp"

namespace pn::sessions {

struct NearbyReceiver;

// The first receiver holding the session answers; a file it does not know
// answers four zeros. InvalidArgument for ids that are not 16 bytes of hex
// ("session_id must be 16-byte hex", "file_id must be 16-byte hex") and
// "no receiver session for session_id {}" (lowercase) when none holds it.
Result<transfer::BlockProgress> committed_progress(const std::vector<std::shared_ptr<NearbyReceiver>>& receivers,
                                                   std::string_view session_id, std::string_view file_id);

}  // namespace pn::sessions
