/*
 * Turns a data path error into words: a fixed name for its kind, or a message built only from the
 * fields that kind fills, so the forbidden and rejected kinds show constant text.
 */
#include "ports/transports/data_endpoint.hpp"

#include <fmt/format.h>

namespace pn {

std::string_view DataEndpointError::kind_name() const {
  switch (kind) {
    case Kind::PinFailed: return "PinFailed";
    case Kind::PrepareForbidden: return "PrepareForbidden";
    case Kind::PrepareRejected: return "PrepareRejected";
    case Kind::NonBoundaryOffset: return "NonBoundaryOffset";
    case Kind::UploadForbidden: return "UploadForbidden";
    case Kind::HttpStatus: return "HttpStatus";
    case Kind::TransportFailed: return "TransportFailed";
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return "TransportFailed";
}

std::string DataEndpointError::display() const {
  switch (kind) {
    case Kind::PinFailed: return fmt::format("pin failed: {}", text);
    case Kind::PrepareForbidden: return "prepare-upload forbidden";
    case Kind::PrepareRejected: return "prepare-upload rejected";
    case Kind::NonBoundaryOffset: return fmt::format("upload offset {} is not on a frame boundary", offset);
    case Kind::UploadForbidden: return "upload forbidden";
    // Status 503 with body "busy" reads "http status 503: busy".
    case Kind::HttpStatus: return fmt::format("http status {}: {}", status, text);
    case Kind::TransportFailed: return fmt::format("transport failed: {}", text);
  }
  return text;
}

}  // namespace pn
