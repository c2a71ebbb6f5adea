#include "domain/clipboard_error.hpp"

#include <fmt/format.h>

namespace pn {

std::string ClipboardError::display() const {
  using K = Kind;
  switch (kind) {
    case K::Disabled: return "clipboard sharing is disabled on this device";
    case K::PayloadTooLarge: return fmt::format("clipboard payload is {} bytes, over the {}-byte limit", n, max);
    case K::TooManyFiles: return fmt::format("clipboard file clip holds {} files, over the {}-file limit", n, max);
    case K::Stale:
      return fmt::format(
          "clip ({}, {}) is older than the current clipboard contents ({}, {}); receiver clock now={} skew={}ms", ts_ms,
          origin, current_ts_ms, current_origin, now_ms, skew_ms);
    case K::FutureTimestamp:
      return fmt::format("clip timestamp {} is too far in the future (receiver clock now={}, skew={}ms)", ts_ms, now_ms,
                         skew_ms);
    case K::NoLanPath: return "peer has no LAN path; clipboard never transits the server";
    case K::Seal: return fmt::format("clipboard seal error: {}", text);
    case K::UnknownKind: return "unknown clip kind";
    case K::Csprng: return fmt::format("clipboard csprng failure: {}", text);
    case K::Staging: return fmt::format("clipboard staging error: {}", text);
    case K::NoStreamableClip: return fmt::format("no streamable clipboard clip {}", text);
    case K::ClipGone: return fmt::format("clipboard clip is gone: {}", text);
    case K::Stalled: return "clipboard clip stalled: no bytes arrived in time";
  }
  return "unknown clipboard error";
}

ErrorKind ClipboardError::pn_kind() const {
  using K = Kind;
  switch (kind) {
    case K::Disabled:
    case K::Stale:
    case K::NoLanPath:
    case K::UnknownKind: return ErrorKind::Protocol;
    case K::PayloadTooLarge:
    case K::TooManyFiles:
    case K::FutureTimestamp:
    case K::NoStreamableClip: return ErrorKind::InvalidArgument;
    case K::Seal: return ErrorKind::VerificationFailed;
    case K::Csprng: return ErrorKind::Internal;
    case K::Staging:
    case K::ClipGone:
    case K::Stalled: return ErrorKind::Io;
  }
  return ErrorKind::Internal;
}

PnError PnError::from_clipboard(const ClipboardError& err) { return PnError(err.pn_kind(), err.display()); }

}  // namespace pn
