#pragma once
// How a data endpoint's error becomes the session's PnError.

#include "domain/pn_error.hpp"
#include "ports/transports/data_endpoint.hpp"

namespace pn::sessions {

// PinFailed -> CertInvalid (its text); PrepareForbidden -> CertInvalid
// "prepare-upload sessionPubKey != eph_pub"; PrepareRejected ->
// VerificationFailed "merkle root mismatch"; NonBoundaryOffset ->
// InvalidArgument "offset {} is not a sealed-block boundary";
// UploadForbidden -> CertInvalid "invalid upload token"; HttpStatus ->
// Protocol "HTTP {}: {}"; TransportFailed -> Transport (its text).
PnError from_upload_error(const DataEndpointError& error);

}  // namespace pn::sessions
