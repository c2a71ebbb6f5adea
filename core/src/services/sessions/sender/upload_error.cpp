#include "services/sessions/sender/upload_error.hpp"

#include <fmt/format.h>

namespace pn::sessions {

PnError from_upload_error(const DataEndpointError& e) {
  using K = DataEndpointError::Kind;
  switch (e.kind) {
    case K::PinFailed: return PnError::cert_invalid(e.text);
    // The data plane answers 403 to a prepare whose key is not the one the
    // handshake gave it.
    case K::PrepareForbidden: return PnError::cert_invalid("prepare-upload sessionPubKey != eph_pub");
    // 400 to a prepare: its files do not hold together (the merkle check).
    case K::PrepareRejected: return PnError::verification_failed("merkle root mismatch");
    case K::NonBoundaryOffset:
      return PnError::invalid_argument(fmt::format("offset {} is not a sealed-block boundary", e.offset));
    case K::UploadForbidden: return PnError::cert_invalid("invalid upload token");
    case K::HttpStatus: return PnError::protocol(fmt::format("HTTP {}: {}", e.status, e.text));
    case K::TransportFailed: return PnError::transport(e.text);
  }
  return PnError::transport(e.text);
}

}  // namespace pn::sessions
