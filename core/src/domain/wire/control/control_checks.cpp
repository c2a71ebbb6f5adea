/*
 * Holds a decoded message to the size and format limits of its kind. check_decoded visits the
 * payload, and overload resolution picks the check function for that type; a kind with no function
 * of its own falls to the template that accepts everything. The functions build on a few helpers
 * for session ids, text lengths and device ids, and return at the first failure, so the order of
 * the tests decides which text is reported. The peer-wifi capabilities are checked by a member
 * function because path-switch can carry them too.
 */
#include "domain/wire/control/control_checks.hpp"

#include <optional>
#include <string>

#include "domain/crypto/encoding.hpp"
#include "domain/wire/control/control_message.hpp"

namespace pn::control {

namespace {

using encoding::is_lower_hex;

// The std::unexpected converts to a failed Status at each return, which lets a check refuse in one
// statement.
std::unexpected<PnError> refuse(std::string text) { return fail(PnError::protocol(std::move(text))); }

// 32 hex characters are 16 bytes. Uppercase digits are refused as well as a wrong length.
Status session_id32(std::string_view kind, const std::string& id) {
  if (!is_lower_hex(id, 32)) return refuse(fmt::format("{}: sessionId must be 32 lowercase-hex chars", kind));
  return {};
}

// Counts bytes, not characters, and the limit itself is allowed: with kShortTextMax, 46 bytes pass
// and 47 are refused. Text of 24 two-byte UTF-8 characters is 48 bytes and fails.
Status at_most(std::string_view kind, std::string_view member, const std::string& text, std::size_t limit) {
  if (text.size() > limit) return refuse(fmt::format("{}: {} exceeds {} bytes", kind, member, limit));
  return {};
}

// An absent text passes. A present one is dereferenced to a std::string, which selects the
// overload above, so this does not call itself.
Status at_most(std::string_view kind, std::string_view member, const std::optional<std::string>& text,
               std::size_t limit) {
  if (text) return at_most(kind, member, *text, limit);
  return {};
}

// Used for stamps whose writer must name a device; 64 hex characters are 32 bytes.
Status writer_is_device_id(std::string_view kind, const std::string& writer) {
  if (!is_lower_hex(writer, 64)) return refuse(fmt::format("{}: epoch writer must be a 64 lowercase-hex DeviceID", kind));
  return {};
}

Status check(const Paused& m) {
  if (auto s = session_id32("paused", m.session_id); !s) return s;
  return at_most("paused", "reason", m.reason, kShortTextMax);
}

Status check(const Resumed& m) { return session_id32("resumed", m.session_id); }

// Counts the fields before looking into them: 1032 are accepted, 1033 are refused whatever they
// hold. Repeated keys and an empty key or value pass.
Status check(const ProfileSync& m) {
  if (m.fields.size() > kProfileFieldsMax)
    return refuse(fmt::format("profile-sync: too many fields (> {})", kProfileFieldsMax));
  for (const auto& f : m.fields) {
    if (auto s = at_most("profile-sync", "key", f.key, kProfileKeyMax); !s) return s;
    if (auto s = at_most("profile-sync", "value", f.value, kProfileValueMax); !s) return s;
  }
  return {};
}

// Offer and answer have the same two limits; kind only puts the right name into the refusal.
template <class Sdp>
Status check_sdp(std::string_view kind, const Sdp& m) {
  if (auto s = session_id32(kind, m.session_id); !s) return s;
  return at_most(kind, "sdp", m.sdp, kSdpMax);
}

Status check(const WebrtcOffer& m) { return check_sdp("webrtc-offer", m); }
Status check(const WebrtcAnswer& m) { return check_sdp("webrtc-answer", m); }

Status check(const WebrtcIce& m) {
  if (auto s = session_id32("webrtc-ice", m.session_id); !s) return s;
  return at_most("webrtc-ice", "candidate", m.candidate.candidate, kIceCandidateMax);
}

// status is not tested here, so a word other than "accepted" or "declined" still reaches the offer
// service.
Status check(const TransferOfferRespond& m) {
  if (auto s = at_most("transfer-offer-respond", "path", m.path, kShortTextMax); !s) return s;
  return at_most("transfer-offer-respond", "reason", m.reason, kShortTextMax);
}

Status check(const PeerWifiCapsAdv& m) { return m.check(); }

Status check(const SeedEpoch& m) { return writer_is_device_id("seed-epoch", m.epoch.writer); }

// Each count is tested before the loop it bounds, so at most 16 records of 256 entries, 4096 in
// all, are walked. One bad record refuses the whole frame.
Status check(const AccountRotateFrame& m) {
  if (m.records.size() > kRotationRecordsMax)
    return refuse(fmt::format("account-rotate: too many records (> {})", kRotationRecordsMax));
  for (const auto& r : m.records) {
    if (!is_lower_hex(r.new_account_pub, 64) || !is_lower_hex(r.removed_device_id, 64) ||
        !is_lower_hex(r.rot_eph_pub, 64))
      return refuse("account-rotate: newAccountPub / removedDeviceId / rotEphPub must be 64 lowercase-hex");
    if (!is_lower_hex(r.sig, 128)) return refuse("account-rotate: sig must be 128 lowercase-hex");
    if (auto s = writer_is_device_id("account-rotate", r.new_roster_version.writer); !s) return s;
    if (r.sealed.size() > kSealedEntriesMax)
      return refuse(fmt::format("account-rotate: too many sealed entries (> {})", kSealedEntriesMax));
    for (const auto& e : r.sealed) {
      if (!is_lower_hex(e.x25519_pub, 64)) return refuse("account-rotate: sealed x25519Pub must be 64 lowercase-hex");
      // Odd or empty passes here; the rotation installer decodes it.
      if (e.env.size() > kSealedEnvMax || !is_lower_hex(e.env))
        return refuse(fmt::format("account-rotate: sealed env must be lowercase-hex of at most {} chars", kSealedEnvMax));
    }
  }
  return {};
}

// An SSID is at most 32 bytes in 802.11, and 63 is the longest WPA passphrase. Only upper bounds
// are held here, so an empty ssid or psk passes.
Status check(const PeerWifiCreds& m) {
  constexpr std::string_view k = "peer-wifi-creds";
  if (auto s = session_id32(k, m.session_id); !s) return s;
  if (auto s = at_most(k, "ssid", m.ssid, kSsidMax); !s) return s;
  if (auto s = at_most(k, "psk", m.psk, kPskMax); !s) return s;
  if (auto s = at_most(k, "hostIp", m.host_ip, kShortTextMax); !s) return s;
  if (auto s = at_most(k, "band", m.band, kShortTextMax); !s) return s;
  if (auto s = at_most(k, "addressing", m.addressing, kShortTextMax); !s) return s;
  if (auto s = at_most(k, "joinerIp", m.joiner_ip, kShortTextMax); !s) return s;
  return at_most(k, "groupToken", m.group_token, kShortTextMax);
}

Status check(const PeerWifiForming& m) {
  if (auto s = session_id32("peer-wifi-forming", m.session_id); !s) return s;
  return at_most("peer-wifi-forming", "stage", m.stage, kShortTextMax);
}

Status check(const PeerWifiEnableRequest& m) {
  return at_most("peer-wifi-enable-request", "lane", m.lane, kShortTextMax);
}

Status check(const PeerWifiEnableResponse& m) {
  constexpr std::string_view k = "peer-wifi-enable-response";
  if (auto s = at_most(k, "outcome", m.outcome, kShortTextMax); !s) return s;
  if (auto s = at_most(k, "reason", m.reason, kShortTextMax); !s) return s;
  return at_most(k, "alternative", m.alternative, kShortTextMax);
}

// 16 hex characters are 8 bytes, half the length of a session id.
Status check(const FriendDial& m) {
  if (auto s = session_id32("friend-dial", m.session_id); !s) return s;
  if (!is_lower_hex(m.tag, 16)) return refuse("friend-dial: tag must be 16 lowercase-hex chars");
  return {};
}

Status check(const PathSwitch& m) {
  constexpr std::string_view k = "path-switch";
  if (auto s = session_id32(k, m.session_id); !s) return s;
  if (auto s = at_most(k, "path", m.path, kShortTextMax); !s) return s;
  if (auto s = at_most(k, "reason", m.reason, kShortTextMax); !s) return s;
  for (const auto& offer : m.offers)
    if (offer.size() > kShortTextMax) return refuse(fmt::format("path-switch: offers entry exceeds {} bytes", kShortTextMax));
  // The capabilities are optional here. When present they follow the same rules as a
  // peer-wifi-caps message, and a refusal starts with "peer-wifi-caps:" rather than
  // "path-switch:".
  if (m.caps) return m.caps->check();
  return {};
}

Status check(const PathHold& m) { return session_id32("path-hold", m.session_id); }

// Kinds without checks.
template <class T>
Status check(const T&) {
  return {};
}

// lane becomes part of the reported name, as in "peer-wifi-caps: hostApLane.state exceeds 46
// bytes". A lane that was not advertised passes.
Status check_lane(std::string_view lane, const std::optional<PeerWifiLaneAdv>& adv) {
  if (!adv) return {};
  constexpr std::string_view k = "peer-wifi-caps";
  if (auto s = at_most(k, fmt::format("{}.state", lane), adv->state, kShortTextMax); !s) return s;
  if (auto s = at_most(k, fmt::format("{}.reason", lane), adv->reason, kShortTextMax); !s) return s;
  return at_most(k, fmt::format("{}.enable", lane), adv->enable, kShortTextMax);
}

}  // namespace

// An absent token passes, while an empty one is present and fails the 32-character test. The lanes
// are then checked in a fixed order, so of two bad lanes the earlier one is reported.
Status PeerWifiCapsAdv::check() const {
  if (awdl_token && !is_lower_hex(*awdl_token, 32))
    return refuse("peer-wifi-caps: awdlToken must be 32 lowercase-hex chars");
  if (auto s = check_lane("hostApLane", host_ap_lane); !s) return s;
  if (auto s = check_lane("joinApLane", join_ap_lane); !s) return s;
  return check_lane("awdlLane", awdl_lane);
}

// The overload is fixed at compile time for each alternative. A non-template check wins over the
// template on an equal match, so giving a kind limits means adding an overload; until then it
// passes without a warning. roster-sync, transfer-offer and the clipboard kinds take that path.
Status check_decoded(const ControlMessage& message) {
  return std::visit([](const auto& p) { return check(p); }, message.payload());
}

}  // namespace pn::control
