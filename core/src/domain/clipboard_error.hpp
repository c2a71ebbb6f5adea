#pragma once
// ClipboardError: the error of clipboard sync. Each variant has a fixed
// display text; PnError::from_clipboard keeps the text and picks the kind.

#include <cstdint>
#include <string>

#include "domain/pn_error.hpp"

namespace pn {

struct ClipboardError {
  // In declaration order; the comment is the display text.
  enum class Kind : std::uint8_t {
    Disabled,          // "clipboard sharing is disabled on this device"
    PayloadTooLarge,   // "clipboard payload is {n} bytes, over the {max}-byte limit"
    TooManyFiles,      // "clipboard file clip holds {n} files, over the {max}-file limit"
    Stale,             // "clip (ts, origin) is older than the current clipboard contents ..."
    FutureTimestamp,   // "clip timestamp {} is too far in the future ..."
    NoLanPath,         // "peer has no LAN path; clipboard never transits the server"
    Seal,              // "clipboard seal error: {text}"
    UnknownKind,       // "unknown clip kind" (the kind is kept, not shown)
    Csprng,            // "clipboard csprng failure: {text}"
    Staging,           // "clipboard staging error: {text}"
    NoStreamableClip,  // "no streamable clipboard clip {text}"
    ClipGone,          // "clipboard clip is gone: {text}"
    Stalled,           // "clipboard clip stalled: no bytes arrived in time"
  };

  Kind kind = Kind::Disabled;
  std::string text;    // the one text field, where the kind has one
  std::string origin;  // Stale: the clip's origin
  std::string current_origin;
  std::int64_t ts_ms = 0;  // FutureTimestamp, Stale: the clip's time
  std::int64_t current_ts_ms = 0;
  std::int64_t now_ms = 0;
  std::int64_t skew_ms = 0;
  std::uint64_t n = 0;  // PayloadTooLarge, TooManyFiles
  std::uint64_t max = 0;

  static ClipboardError of(Kind k, std::string text = {}) {
    ClipboardError e;
    e.kind = k;
    e.text = std::move(text);
    return e;
  }
  static ClipboardError payload_too_large(std::uint64_t n, std::uint64_t max) {
    ClipboardError e = of(Kind::PayloadTooLarge);
    e.n = n;
    e.max = max;
    return e;
  }
  static ClipboardError too_many_files(std::uint64_t n, std::uint64_t max) {
    ClipboardError e = of(Kind::TooManyFiles);
    e.n = n;
    e.max = max;
    return e;
  }
  static ClipboardError seal(std::string text) { return of(Kind::Seal, std::move(text)); }

  std::string display() const;
  ErrorKind pn_kind() const;
};

}  // namespace pn
