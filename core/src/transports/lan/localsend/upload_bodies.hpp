#pragma once
// The JSON bodies of prepare-upload: the request the sender writes and the
// reader of the receiver's answer.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "ports/transports/data_endpoint.hpp"

namespace pn::transports::lan {

// {"session_id","session_pub_key","files":[{"file_id","file_name","size",
// "sha256","merkle_root","block_hashes","block_size"[,"kind"]}]}: ids and
// hashes in lowercase hexadecimal, the key in base64url without padding.
std::string prepare_upload_body(const Id16& session_id, std::span<const std::uint8_t, 32> session_pub_key,
                                const std::vector<FileMeta>& files);

// An object (unknown members skipped, a repeated member refused) or an array
// of the values in field order; "session_id" and "tokens" required,
// "upload_stream" false when absent. The error names the fault.
Result<PrepareUploadResp> read_prepare_resp(std::string_view text);

// The query value as the server's reader takes it back: every byte outside
// the unreserved set percent-encoded.
std::string query_escape(std::string_view value);

}  // namespace pn::transports::lan
