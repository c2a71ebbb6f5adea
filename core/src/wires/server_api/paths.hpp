#pragma once
// Request paths with segments filled in. A segment comes from the server, a
// peer or the page, so one that could leave its place in the path (a
// separator, a dot segment, a query or fragment mark, an escape, a space or
// a control byte) is refused before anything is signed or sent.

#include <initializer_list>
#include <string>
#include <string_view>

#include "wires/server_api/server_api_error.hpp"

namespace pn::server_api {

bool valid_segment(std::string_view segment);

// The template with each "{}" replaced by the next segment; BadRequest
// "invalid path segment" (InvalidArgument to the core) for a refused one.
std::expected<std::string, ServerApiError> fill_path(std::string_view pattern,
                                                     std::initializer_list<std::string_view> segments);

}  // namespace pn::server_api
