#pragma once
// The page's record of one file (FileMeta: kind, fileId, name, size,
// mimeType, merkleRoot, blockHashes, blockSize, sha256) made from the core's
// file description, and the media type a name's extension gives.

#include <string>
#include <string_view>
#include <vector>

#include "domain/record/stores.hpp"
#include "events/emitter.hpp"

namespace pn::desktop {

// By the ASCII-lower-cased text after the last "." (the whole name without
// one); "application/octet-stream" for anything not in the table.
std::string mime_type_for_name(std::string_view name);

// kind "text" for a text item, else "file"; ids and hashes as lowercase hex.
Json file_meta_json(pn::FileMeta desc);
Json file_metas_json(std::vector<pn::FileMeta> descs);

}  // namespace pn::desktop
