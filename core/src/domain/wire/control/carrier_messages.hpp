/*
 * Defines payloads whose real content is opaque text at this level: sealed frames, hex CBOR and
 * sealed clipboard or transfer data pass through as strings, and opening them is left to the
 * services behind. Each struct is a separate alternative of ControlPayload, and its type alone
 * decides the message kind. The Describe tables in the second half give the wire names, which
 * members may be missing and whether unknown members are refused.
 */
#pragma once
// Payloads that carry other services' messages: the sealed frame, pair
// state, transfer offers and the clipboard exchange. All closed except the
// pair-state carrier.

#include <cstdint>
#include <optional>
#include <string>

#include "domain/record/codec.hpp"

namespace pn::control {

// The payload of the "sealed" kind; ControlMessage::is_sealed_carrier answers true for it. The
// text is the encoded frame, not the JSON of the inner message.
struct SealedEnvelope {
  std::string frame;  // the sealed frame as unpadded base64url

  friend bool operator==(const SealedEnvelope&, const SealedEnvelope&) = default;
};

// Hex doubles the size: a CBOR body of 100 bytes becomes 200 characters.
struct PairStateFrame {
  std::string payload;  // the pair-state CBOR as lowercase hex

  friend bool operator==(const PairStateFrame&, const PairStateFrame&) = default;
};

// total_size and delegated can be read without opening sealed_payload.
struct TransferOffer {
  std::string offer_id;
  std::string from_account;
  std::uint64_t total_size = 0;
  std::string sealed_payload;  // unpadded base64url
  // False by default, so an offer built without setting it is a plain one.
  bool delegated = false;

  friend bool operator==(const TransferOffer&, const TransferOffer&) = default;
};

// Refers to a TransferOffer by offer_id. An absent path or reason differs from an empty one:
// nullopt and "" compare unequal.
struct TransferOfferRespond {
  std::string offer_id;
  std::string status;  // "accepted" or "declined"; the offer service checks it
  std::optional<std::string> path;
  std::optional<std::string> reason;

  friend bool operator==(const TransferOfferRespond&, const TransferOfferRespond&) = default;
};

// Identifies its subject by a transfer id, a different field from the offer_id used by the two
// offer payloads.
struct TransferSeen {
  std::string transfer_id;

  friend bool operator==(const TransferSeen&, const TransferSeen&) = default;
};

// In text form clip_id is 32 characters (16 bytes, two digits each) and nonce is 16 (12 bytes are
// 96 bits, at 6 bits a character, with no padding needed).
struct ClipboardUpdate {
  std::string clip_id;  // 16 bytes as lowercase hex
  std::string origin_device;
  std::int64_t ts_ms = 0;
  std::string nonce;   // 12 bytes as unpadded base64url
  std::string sealed;  // unpadded base64url

  friend bool operator==(const ClipboardUpdate&, const ClipboardUpdate&) = default;
};

// No payload; extra members on the line are ignored.
struct ClipboardHello {
  friend bool operator==(const ClipboardHello&, const ClipboardHello&) = default;
};

struct ClipboardFetch {
  std::string clip_id;
  std::string nonce;
  std::string sealed;

  friend bool operator==(const ClipboardFetch&, const ClipboardFetch&) = default;
};

// Has the same fields as ClipboardPullReply yet must stay a distinct type. The kind is the index
// of the type in the payload variant, so an alias for both would put one type there twice, and
// kind_of would give the first kind for either.
struct ClipboardPull {
  std::string nonce;
  std::string sealed;

  friend bool operator==(const ClipboardPull&, const ClipboardPull&) = default;
};

struct ClipboardPullReply {
  std::string nonce;
  std::string sealed;

  friend bool operator==(const ClipboardPullReply&, const ClipboardPullReply&) = default;
};

// No payload; extra members on the line are ignored.
struct QuickShareEnd {
  friend bool operator==(const QuickShareEnd&, const QuickShareEnd&) = default;
};

}  // namespace pn::control

namespace pn::record {

// refusing_unknown makes the record closed: a line with any member besides "type" and "frame"
// fails to decode.
template <>
struct Describe<control::SealedEnvelope> {
  static constexpr auto record = make_record<control::SealedEnvelope>(
      "SealedEnvelope",
      required("frame", &control::SealedEnvelope::frame)).refusing_unknown();
};

// Without refusing_unknown a newer peer can add members beside "payload" and still be understood.
template <>
struct Describe<control::PairStateFrame> {
  static constexpr auto record = make_record<control::PairStateFrame>(
      "PairStateFrame",
      required("payload", &control::PairStateFrame::payload));
};

// The transfer records use camelCase wire names, unlike the clipboard records further down.
// delegated is the only member here not marked required.
template <>
struct Describe<control::TransferOffer> {
  static constexpr auto record = make_record<control::TransferOffer>(
      "TransferOffer",
      required("offerId", &control::TransferOffer::offer_id),
      required("fromAccount", &control::TransferOffer::from_account),
      required("totalSize", &control::TransferOffer::total_size),
      required("sealedPayload", &control::TransferOffer::sealed_payload),
      defaulted_omitted("delegated", &control::TransferOffer::delegated)).refusing_unknown();
};

// path and reason are the members a responder may leave out; offerId and status must be present.
template <>
struct Describe<control::TransferOfferRespond> {
  static constexpr auto record = make_record<control::TransferOfferRespond>(
      "TransferOfferRespond",
      required("offerId", &control::TransferOfferRespond::offer_id),
      required("status", &control::TransferOfferRespond::status),
      optional_omitted("path", &control::TransferOfferRespond::path),
      optional_omitted("reason", &control::TransferOfferRespond::reason)).refusing_unknown();
};

template <>
struct Describe<control::TransferSeen> {
  static constexpr auto record = make_record<control::TransferSeen>(
      "TransferSeen",
      required("transferId", &control::TransferSeen::transfer_id)).refusing_unknown();
};

// Clipboard members keep snake_case on the wire. Changing clip_id to clipId to match the transfer
// records would make peers refuse the line twice over: a required member missing and an unknown
// one present.
template <>
struct Describe<control::ClipboardUpdate> {
  static constexpr auto record = make_record<control::ClipboardUpdate>(
      "ClipboardUpdate",
      required("clip_id", &control::ClipboardUpdate::clip_id),
      required("origin_device", &control::ClipboardUpdate::origin_device),
      required("ts_ms", &control::ClipboardUpdate::ts_ms),
      required("nonce", &control::ClipboardUpdate::nonce),
      required("sealed", &control::ClipboardUpdate::sealed)).refusing_unknown();
};

// An empty table is still needed: ControlMessage::to_json looks up Describe for whichever payload
// it holds, and writes only {"type":"clipboard-hello"} for this one.
template <>
struct Describe<control::ClipboardHello> {
  static constexpr auto record = make_record<control::ClipboardHello>(
      "ClipboardHello");
};

template <>
struct Describe<control::ClipboardFetch> {
  static constexpr auto record = make_record<control::ClipboardFetch>(
      "ClipboardFetch",
      required("clip_id", &control::ClipboardFetch::clip_id),
      required("nonce", &control::ClipboardFetch::nonce),
      required("sealed", &control::ClipboardFetch::sealed)).refusing_unknown();
};

template <>
struct Describe<control::ClipboardPull> {
  static constexpr auto record = make_record<control::ClipboardPull>(
      "ClipboardPull",
      required("nonce", &control::ClipboardPull::nonce),
      required("sealed", &control::ClipboardPull::sealed)).refusing_unknown();
};

// A separate table from ClipboardPull's, since Describe is chosen by type even where the members
// match.
template <>
struct Describe<control::ClipboardPullReply> {
  static constexpr auto record = make_record<control::ClipboardPullReply>(
      "ClipboardPullReply",
      required("nonce", &control::ClipboardPullReply::nonce),
      required("sealed", &control::ClipboardPullReply::sealed)).refusing_unknown();
};

// Empty like ClipboardHello's table, and still a type of its own so that the kind can be told from
// the variant index.
template <>
struct Describe<control::QuickShareEnd> {
  static constexpr auto record = make_record<control::QuickShareEnd>(
      "QuickShareEnd");
};

}  // namespace pn::record
