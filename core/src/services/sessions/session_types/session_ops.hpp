#pragma once
// Small operations every receive path shares: the offered file descriptions
// as they arrive on the wire, the set of their ids, and the engine's
// session acknowledgement (zeroed key fields, the consent decision).

#include <set>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "transfer/offered_files.hpp"

namespace pn::sessions::session_types {

// Block hashes first, then sha256, merkleRoot, fileId; Protocol
// "nearby file desc: bad 16-byte hex" / "nearby file desc: bad 32-byte hex".
Result<NearbyFileDesc> parse_wire(const control::NearbyFileDesc& wire);
std::set<std::string> offered_file_ids(const std::vector<NearbyFileDesc>& files);
ControlMessage build_session_ack(const std::string& session_id, bool accept);

}  // namespace pn::sessions::session_types
