#pragma once
// Payloads that negotiate a session's data path: WebRTC offer, answer and
// ICE, the direct Wi-Fi abilities, credentials and lane requests, the
// friend dial, and the path switch and hold notices.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "domain/pn_error.hpp"
#include "domain/wire/control/record_members.hpp"

namespace pn::control {

struct WebrtcOffer {
  std::string session_id;
  std::string sdp;

  friend bool operator==(const WebrtcOffer&, const WebrtcOffer&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &WebrtcOffer::session_id), member("sdp", &WebrtcOffer::sdp)};
  }
};

struct WebrtcAnswer {
  std::string session_id;
  std::string sdp;

  friend bool operator==(const WebrtcAnswer&, const WebrtcAnswer&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &WebrtcAnswer::session_id), member("sdp", &WebrtcAnswer::sdp)};
  }
};

struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() {
    return std::tuple{member("candidate", &IceCandidate::candidate),
                      member("sdpMid", &IceCandidate::sdp_mid, Presence::OmitWhenNone),
                      member("sdpMLineIndex", &IceCandidate::sdp_mline_index, Presence::OmitWhenNone),
                      member("usernameFragment", &IceCandidate::username_fragment, Presence::OmitWhenNone)};
  }
};

struct WebrtcIce {
  std::string session_id;
  IceCandidate candidate;

  friend bool operator==(const WebrtcIce&, const WebrtcIce&) = default;
  static constexpr Openness openness = Openness::Closed;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &WebrtcIce::session_id), member("candidate", &WebrtcIce::candidate)};
  }
};

// Why a direct Wi-Fi lane is off.
struct PeerWifiLaneAdv {
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> enable;  // a reader takes none as "unassisted"

  friend bool operator==(const PeerWifiLaneAdv&, const PeerWifiLaneAdv&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("state", &PeerWifiLaneAdv::state),
                      member("reason", &PeerWifiLaneAdv::reason, Presence::NullWhenNone),
                      member("enable", &PeerWifiLaneAdv::enable, Presence::NullWhenNone)};
  }
};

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
  std::optional<bool> hosts_dhcp;
  std::optional<bool> can_join_static_addressing;
  std::optional<bool> native_group;

  // The reader's limits; texts name the kind peer-wifi-caps also inside a path-switch.
  Status check() const;

  friend bool operator==(const PeerWifiCapsAdv&, const PeerWifiCapsAdv&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("canHostAp", &PeerWifiCapsAdv::can_host_ap),
                      member("canJoinAp", &PeerWifiCapsAdv::can_join_ap),
                      member("joinNeedsPrompt", &PeerWifiCapsAdv::join_needs_prompt),
                      member("hostKeepsSta", &PeerWifiCapsAdv::host_keeps_sta),
                      member("joinKeepsSta", &PeerWifiCapsAdv::join_keeps_sta),
                      member("awdl", &PeerWifiCapsAdv::awdl),
                      member("awdlToken", &PeerWifiCapsAdv::awdl_token, Presence::NullWhenNone),
                      member("hostApLane", &PeerWifiCapsAdv::host_ap_lane, Presence::NullWhenNone),
                      member("joinApLane", &PeerWifiCapsAdv::join_ap_lane, Presence::NullWhenNone),
                      member("awdlLane", &PeerWifiCapsAdv::awdl_lane, Presence::NullWhenNone),
                      member("hostsDhcp", &PeerWifiCapsAdv::hosts_dhcp, Presence::NullWhenNone),
                      member("canJoinStaticAddressing", &PeerWifiCapsAdv::can_join_static_addressing,
                             Presence::NullWhenNone),
                      member("nativeGroup", &PeerWifiCapsAdv::native_group, Presence::NullWhenNone)};
  }
};

struct PeerWifiCreds {
  std::string session_id;
  std::string ssid;
  std::string psk;  // the group passphrase: never log it
  std::string host_ip;
  std::uint16_t host_port = 0;
  std::string band;
  std::string addressing;
  std::optional<std::uint16_t> channel;
  std::optional<std::string> joiner_ip;
  std::optional<std::string> group_token;

  friend bool operator==(const PeerWifiCreds&, const PeerWifiCreds&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &PeerWifiCreds::session_id),
                      member("ssid", &PeerWifiCreds::ssid),
                      member("psk", &PeerWifiCreds::psk),
                      member("hostIp", &PeerWifiCreds::host_ip),
                      member("hostPort", &PeerWifiCreds::host_port),
                      member("band", &PeerWifiCreds::band),
                      member("addressing", &PeerWifiCreds::addressing),
                      member("channel", &PeerWifiCreds::channel, Presence::NullWhenNone),
                      member("joinerIp", &PeerWifiCreds::joiner_ip, Presence::NullWhenNone),
                      member("groupToken", &PeerWifiCreds::group_token, Presence::NullWhenNone)};
  }
};

struct PeerWifiForming {
  std::string session_id;
  std::string stage;
  std::uint64_t wait_ms = 0;

  friend bool operator==(const PeerWifiForming&, const PeerWifiForming&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &PeerWifiForming::session_id), member("stage", &PeerWifiForming::stage),
                      member("waitMs", &PeerWifiForming::wait_ms)};
  }
};

struct PeerWifiEnableRequest {
  std::string lane;

  friend bool operator==(const PeerWifiEnableRequest&, const PeerWifiEnableRequest&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() { return std::tuple{member("lane", &PeerWifiEnableRequest::lane)}; }
};

struct PeerWifiEnableResponse {
  std::string outcome;
  std::optional<std::string> reason;
  std::optional<std::string> alternative;

  friend bool operator==(const PeerWifiEnableResponse&, const PeerWifiEnableResponse&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("outcome", &PeerWifiEnableResponse::outcome),
                      member("reason", &PeerWifiEnableResponse::reason, Presence::NullWhenNone),
                      member("alternative", &PeerWifiEnableResponse::alternative, Presence::NullWhenNone)};
  }
};

struct FriendDial {
  std::string session_id;
  std::string tag;  // 8 bytes as 16 lowercase hex

  friend bool operator==(const FriendDial&, const FriendDial&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &FriendDial::session_id), member("tag", &FriendDial::tag)};
  }
};

struct PathSwitch {
  std::string session_id;
  std::string path;
  std::string reason;
  std::uint32_t seq = 0;
  std::vector<std::string> offers;
  std::optional<PeerWifiCapsAdv> caps;

  friend bool operator==(const PathSwitch&, const PathSwitch&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() {
    return std::tuple{member("sessionId", &PathSwitch::session_id), member("path", &PathSwitch::path),
                      member("reason", &PathSwitch::reason), member("seq", &PathSwitch::seq),
                      member("offers", &PathSwitch::offers, Presence::OmitWhenEmpty),
                      member("caps", &PathSwitch::caps, Presence::OmitWhenNone)};
  }
};

struct PathHold {
  std::string session_id;

  friend bool operator==(const PathHold&, const PathHold&) = default;
  static constexpr Openness openness = Openness::Open;
  static constexpr auto members() { return std::tuple{member("sessionId", &PathHold::session_id)}; }
};

}  // namespace pn::control
