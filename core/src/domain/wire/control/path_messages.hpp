/*
 * Declares plain payload structs for setting up and changing a session's data path, and pairs each
 * with a Describe specialization that binds wire names to its fields. The decoder
 * default-constructs a payload and hands it, with its Describe record, to the generic object
 * reader, so a new field needs an entry in that list as well to be filled from a line. Words such
 * as a state, band or outcome stay plain strings here. The WebRTC records refuse unlisted members;
 * the Wi-Fi, friend dial and path records do not ask for that.
 */
#pragma once
// Payloads that negotiate a session's data path: WebRTC offer, answer and
// ICE, the direct Wi-Fi abilities, credentials and lane requests, the
// friend dial, and the path switch and hold notices.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "domain/record/codec.hpp"

namespace pn::control {

struct WebrtcOffer {
  std::string session_id;
  // SDP is itself text of many lines. Its line breaks have to travel as JSON escapes, since a raw
  // one makes the decoder refuse the whole control line.
  std::string sdp;

  friend bool operator==(const WebrtcOffer&, const WebrtcOffer&) = default;
};

// Same shape as WebrtcOffer but a type of its own, since the decoder finds the record through the
// payload type.
struct WebrtcAnswer {
  std::string session_id;
  std::string sdp;

  friend bool operator==(const WebrtcAnswer&, const WebrtcAnswer&) = default;
};

// Follows WebRTC's RTCIceCandidateInit dictionary. There an empty `candidate` text marks the end
// of candidates, so empty and missing mean different things.
struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  // Index 0 is the first media section, so it must not be merged with none, as value_or(0) would
  // do.
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

struct WebrtcIce {
  std::string session_id;
  IceCandidate candidate;

  friend bool operator==(const WebrtcIce&, const WebrtcIce&) = default;
};

// Why a direct Wi-Fi lane is off.
struct PeerWifiLaneAdv {
  // Plain text with no check in this struct, so code that compares it needs a branch for words it
  // does not know.
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> enable;  // a reader takes none as "unassisted"

  friend bool operator==(const PeerWifiLaneAdv&, const PeerWifiLaneAdv&) = default;
};

// The six plain booleans are required on the wire; their false initialisers serve objects built in
// code and do not make the members optional. The std::optional fields below may be missing from a
// peer's message.
struct PeerWifiCapsAdv {
  bool can_host_ap = false;
  bool can_join_ap = false;
  bool join_needs_prompt = false;
  bool host_keeps_sta = false;
  bool join_keeps_sta = false;
  bool awdl = false;
  std::optional<std::string> awdl_token;
  std::optional<PeerWifiLaneAdv> host_ap_lane;
  std::optional<PeerWifiLaneAdv> join_ap_lane;
  std::optional<PeerWifiLaneAdv> awdl_lane;
  // Three states: none says the peer did not tell, which is not the same as false. Testing the
  // optional itself asks for presence, so a present false passes `if (hosts_dhcp)`; dereference it
  // to get the answer.
  std::optional<bool> hosts_dhcp;
  std::optional<bool> can_join_static_addressing;
  std::optional<bool> native_group;

  // The reader's limits; texts name the kind peer-wifi-caps also inside a path-switch.
  Status check() const;

  // Memberwise, so none and a present false compare unequal even where a caller treats both as no.
  friend bool operator==(const PeerWifiCapsAdv&, const PeerWifiCapsAdv&) = default;
};

struct PeerWifiCreds {
  std::string session_id;
  std::string ssid;
  std::string psk;  // the group passphrase: never log it
  std::string host_ip;
  // Zero is the value before a port is set. The 16-bit type bounds the top at 65535 but does not
  // exclude 0.
  std::uint16_t host_port = 0;
  std::string band;
  std::string addressing;
  std::optional<std::uint16_t> channel;
  std::optional<std::string> joiner_ip;
  std::optional<std::string> group_token;

  friend bool operator==(const PeerWifiCreds&, const PeerWifiCreds&) = default;
};

struct PeerWifiForming {
  std::string session_id;
  std::string stage;
  // The type admits the full 64-bit range, so adding a peer's value to a clock reading can wrap
  // unless it is bounded first.
  std::uint64_t wait_ms = 0;

  friend bool operator==(const PeerWifiForming&, const PeerWifiForming&) = default;
};

// Carries no session or request id, and neither does the response, so the payloads alone cannot
// tell which request a response belongs to.
struct PeerWifiEnableRequest {
  std::string lane;

  friend bool operator==(const PeerWifiEnableRequest&, const PeerWifiEnableRequest&) = default;
};

struct PeerWifiEnableResponse {
  std::string outcome;
  std::optional<std::string> reason;
  std::optional<std::string> alternative;

  friend bool operator==(const PeerWifiEnableResponse&, const PeerWifiEnableResponse&) = default;
};

struct FriendDial {
  std::string session_id;
  std::string tag;  // 8 bytes as 16 lowercase hex

  // The tag compares as text: "0A" and "0a" spell the same byte but come out unequal, so both
  // sides have to keep to lowercase.
  friend bool operator==(const FriendDial&, const FriendDial&) = default;
};

struct PathSwitch {
  std::string session_id;
  std::string path;
  std::string reason;
  std::uint32_t seq = 0;
  // A plain list, so an absent member and an empty one end up the same; `caps` below does keep
  // absence apart from a value.
  std::vector<std::string> offers;
  // When present this is a complete PeerWifiCapsAdv, with its six required booleans, not a set of
  // changes to earlier ones.
  std::optional<PeerWifiCapsAdv> caps;

  friend bool operator==(const PathSwitch&, const PathSwitch&) = default;
};

struct PathHold {
  std::string session_id;

  friend bool operator==(const PathHold&, const PathHold&) = default;
};

}  // namespace pn::control

namespace pn::record {

template <>
struct Describe<control::WebrtcOffer> {
  // Closed record: a member beyond these two fails the decode. The "type" member of the line is
  // not listed here; the decoder names it to the object reader separately.
  static constexpr auto record = make_record<control::WebrtcOffer>(
      "WebrtcOffer",
      required("sessionId", &control::WebrtcOffer::session_id),
      required("sdp", &control::WebrtcOffer::sdp)).refusing_unknown();
};

template <>
struct Describe<control::WebrtcAnswer> {
  static constexpr auto record = make_record<control::WebrtcAnswer>(
      "WebrtcAnswer",
      required("sessionId", &control::WebrtcAnswer::session_id),
      required("sdp", &control::WebrtcAnswer::sdp)).refusing_unknown();
};

template <>
struct Describe<control::IceCandidate> {
  // The wire spelling is "sdpMLineIndex", with capital M and L as in WebRTC. Deriving it from the
  // C++ name would give "sdpMlineIndex", which this closed record refuses.
  static constexpr auto record = make_record<control::IceCandidate>(
      "IceCandidate",
      required("candidate", &control::IceCandidate::candidate),
      optional_omitted("sdpMid", &control::IceCandidate::sdp_mid),
      optional_omitted("sdpMLineIndex", &control::IceCandidate::sdp_mline_index),
      optional_omitted("usernameFragment", &control::IceCandidate::username_fragment)).refusing_unknown();
};

template <>
struct Describe<control::WebrtcIce> {
  // The name "candidate" occurs at two levels:
  // {"sessionId":"s","candidate":{"candidate":"...","sdpMid":"0"}}. The outer one is the
  // IceCandidate object, the inner one its text.
  static constexpr auto record = make_record<control::WebrtcIce>(
      "WebrtcIce",
      required("sessionId", &control::WebrtcIce::session_id),
      required("candidate", &control::WebrtcIce::candidate)).refusing_unknown();
};

template <>
struct Describe<control::PeerWifiLaneAdv> {
  // Left open, so a peer that sends further members can still be read.
  static constexpr auto record = make_record<control::PeerWifiLaneAdv>(
      "PeerWifiLaneAdv",
      required("state", &control::PeerWifiLaneAdv::state),
      optional("reason", &control::PeerWifiLaneAdv::reason),
      optional("enable", &control::PeerWifiLaneAdv::enable));
};

template <>
struct Describe<control::PeerWifiCapsAdv> {
  // Moving a member from optional to required makes messages from peers that leave it out fail,
  // both as a message of its own and inside a PathSwitch.
  static constexpr auto record = make_record<control::PeerWifiCapsAdv>(
      "PeerWifiCapsAdv",
      required("canHostAp", &control::PeerWifiCapsAdv::can_host_ap),
      required("canJoinAp", &control::PeerWifiCapsAdv::can_join_ap),
      required("joinNeedsPrompt", &control::PeerWifiCapsAdv::join_needs_prompt),
      required("hostKeepsSta", &control::PeerWifiCapsAdv::host_keeps_sta),
      required("joinKeepsSta", &control::PeerWifiCapsAdv::join_keeps_sta),
      required("awdl", &control::PeerWifiCapsAdv::awdl),
      optional("awdlToken", &control::PeerWifiCapsAdv::awdl_token),
      optional("hostApLane", &control::PeerWifiCapsAdv::host_ap_lane),
      optional("joinApLane", &control::PeerWifiCapsAdv::join_ap_lane),
      optional("awdlLane", &control::PeerWifiCapsAdv::awdl_lane),
      optional("hostsDhcp", &control::PeerWifiCapsAdv::hosts_dhcp),
      optional("canJoinStaticAddressing", &control::PeerWifiCapsAdv::can_join_static_addressing),
      optional("nativeGroup", &control::PeerWifiCapsAdv::native_group));
};

template <>
struct Describe<control::PeerWifiCreds> {
  // The passphrase is an ordinary member of the encoded line, so the rule against logging it
  // covers the raw line as well as the struct.
  static constexpr auto record = make_record<control::PeerWifiCreds>(
      "PeerWifiCreds",
      required("sessionId", &control::PeerWifiCreds::session_id),
      required("ssid", &control::PeerWifiCreds::ssid),
      required("psk", &control::PeerWifiCreds::psk),
      required("hostIp", &control::PeerWifiCreds::host_ip),
      required("hostPort", &control::PeerWifiCreds::host_port),
      required("band", &control::PeerWifiCreds::band),
      required("addressing", &control::PeerWifiCreds::addressing),
      optional("channel", &control::PeerWifiCreds::channel),
      optional("joinerIp", &control::PeerWifiCreds::joiner_ip),
      optional("groupToken", &control::PeerWifiCreds::group_token));
};

template <>
struct Describe<control::PeerWifiForming> {
  static constexpr auto record = make_record<control::PeerWifiForming>(
      "PeerWifiForming",
      required("sessionId", &control::PeerWifiForming::session_id),
      required("stage", &control::PeerWifiForming::stage),
      required("waitMs", &control::PeerWifiForming::wait_ms));
};

template <>
struct Describe<control::PeerWifiEnableRequest> {
  static constexpr auto record = make_record<control::PeerWifiEnableRequest>(
      "PeerWifiEnableRequest",
      required("lane", &control::PeerWifiEnableRequest::lane));
};

template <>
struct Describe<control::PeerWifiEnableResponse> {
  // Just the outcome is required; a reader has to cope with a refusal that gives neither reason
  // nor alternative.
  static constexpr auto record = make_record<control::PeerWifiEnableResponse>(
      "PeerWifiEnableResponse",
      required("outcome", &control::PeerWifiEnableResponse::outcome),
      optional("reason", &control::PeerWifiEnableResponse::reason),
      optional("alternative", &control::PeerWifiEnableResponse::alternative));
};

template <>
struct Describe<control::FriendDial> {
  static constexpr auto record = make_record<control::FriendDial>(
      "FriendDial",
      required("sessionId", &control::FriendDial::session_id),
      required("tag", &control::FriendDial::tag));
};

template <>
struct Describe<control::PathSwitch> {
  // `seq` is required although the struct initialises it to 0, so a line without it fails instead
  // of reading as 0. `offers` is the one member here that falls back to a default.
  static constexpr auto record = make_record<control::PathSwitch>(
      "PathSwitch",
      required("sessionId", &control::PathSwitch::session_id),
      required("path", &control::PathSwitch::path),
      required("reason", &control::PathSwitch::reason),
      required("seq", &control::PathSwitch::seq),
      defaulted_omitted("offers", &control::PathSwitch::offers),
      optional_omitted("caps", &control::PathSwitch::caps));
};

template <>
struct Describe<control::PathHold> {
  // The session id is the whole content; the line's "type" is what tells this message from others.
  static constexpr auto record = make_record<control::PathHold>(
      "PathHold",
      required("sessionId", &control::PathHold::session_id));
};

}  // namespace pn::record
