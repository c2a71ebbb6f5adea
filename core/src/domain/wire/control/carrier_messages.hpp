#pragma once
// Payloads that carry other services' messages: the sealed frame, pair
// state, transfer offers and the clipboard exchange. All closed except the
// pair-state carrier.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "domain/wire/control/record_members.hpp"

namespace pn::control {

struct SealedEnvelope {
  std::string frame;  // the sealed frame as unpadded base64url

  friend bool operator==(const SealedEnvelope&, const SealedEnvelope&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() { return std::tuple{member("frame", &SealedEnvelope::frame)}; }
};

struct PairStateFrame {
  std::string payload;  // the pair-state CBOR as lowercase hex

  friend bool operator==(const PairStateFrame&, const PairStateFrame&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() { return std::tuple{member("payload", &PairStateFrame::payload)}; }
};

struct TransferOffer {
  std::string offer_id;
  std::string from_account;
  std::uint64_t total_size = 0;
  std::string sealed_payload;  // unpadded base64url
  bool delegated = false;

  friend bool operator==(const TransferOffer&, const TransferOffer&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() {
    return std::tuple{member("offerId", &TransferOffer::offer_id),
                      member("fromAccount", &TransferOffer::from_account),
                      member("totalSize", &TransferOffer::total_size),
                      member("sealedPayload", &TransferOffer::sealed_payload),
                      member("delegated", &TransferOffer::delegated, Presence::WrittenWhenTrue)};
  }
};

struct TransferOfferRespond {
  std::string offer_id;
  std::string status;  // "accepted" or "declined"; the offer service checks it
  std::optional<std::string> path;
  std::optional<std::string> reason;

  friend bool operator==(const TransferOfferRespond&, const TransferOfferRespond&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() {
    return std::tuple{member("offerId", &TransferOfferRespond::offer_id),
                      member("status", &TransferOfferRespond::status),
                      member("path", &TransferOfferRespond::path, Presence::OmitWhenNone),
                      member("reason", &TransferOfferRespond::reason, Presence::OmitWhenNone)};
  }
};

struct TransferSeen {
  std::string transfer_id;

  friend bool operator==(const TransferSeen&, const TransferSeen&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() { return std::tuple{member("transferId", &TransferSeen::transfer_id)}; }
};

struct ClipboardUpdate {
  std::string clip_id;  // 16 bytes as lowercase hex
  std::string origin_device;
  std::int64_t ts_ms = 0;
  std::string nonce;   // 12 bytes as unpadded base64url
  std::string sealed;  // unpadded base64url

  friend bool operator==(const ClipboardUpdate&, const ClipboardUpdate&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() {
    return std::tuple{member("clip_id", &ClipboardUpdate::clip_id),
                      member("origin_device", &ClipboardUpdate::origin_device),
                      member("ts_ms", &ClipboardUpdate::ts_ms), member("nonce", &ClipboardUpdate::nonce),
                      member("sealed", &ClipboardUpdate::sealed)};
  }
};

// No payload; extra members on the line are ignored.
struct ClipboardHello {
  friend bool operator==(const ClipboardHello&, const ClipboardHello&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() { return std::tuple{}; }
};

struct ClipboardFetch {
  std::string clip_id;
  std::string nonce;
  std::string sealed;

  friend bool operator==(const ClipboardFetch&, const ClipboardFetch&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() {
    return std::tuple{member("clip_id", &ClipboardFetch::clip_id), member("nonce", &ClipboardFetch::nonce),
                      member("sealed", &ClipboardFetch::sealed)};
  }
};

struct ClipboardPull {
  std::string nonce;
  std::string sealed;

  friend bool operator==(const ClipboardPull&, const ClipboardPull&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() {
    return std::tuple{member("nonce", &ClipboardPull::nonce), member("sealed", &ClipboardPull::sealed)};
  }
};

struct ClipboardPullReply {
  std::string nonce;
  std::string sealed;

  friend bool operator==(const ClipboardPullReply&, const ClipboardPullReply&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() {
    return std::tuple{member("nonce", &ClipboardPullReply::nonce), member("sealed", &ClipboardPullReply::sealed)};
  }
};

// No payload; extra members on the line are ignored.
struct QuickShareEnd {
  friend bool operator==(const QuickShareEnd&, const QuickShareEnd&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() { return std::tuple{}; }
};

}  // namespace pn::control
