#pragma once
// Peer Wi-Fi lanes and the direct-link election: what each lane of a
// capability record says, which lane two devices elect from their two records
// (each device passing its own first reaches the same pairing), and the hint
// that tells the user which switch to turn on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/wire/control/path_messages.hpp"

namespace pn::peer_wifi {

enum class ElectedLane : std::uint8_t { Host = 0, Join = 1, Awdl = 2 };
// "host-ap", "join-ap", "awdl".
std::string_view elected_lane_text(ElectedLane lane);

enum class Assist : std::uint8_t { Auto = 0, SystemPrompt = 1, DeepLink = 2, Unassisted = 3 };
std::string_view assist_text(Assist assist);

// What one lane of one record says.
struct LaneUsable {};
struct LaneDisabledAdvice {
  std::optional<std::string> reason;  // "radio-off" / "permission-missing", none when unknown
  std::string assist = "unassisted";
};
struct LaneIncapable {};
using LaneAdvice = std::variant<LaneUsable, LaneDisabledAdvice, LaneIncapable>;

enum class Side : std::uint8_t { ThisDevice = 0, Peer = 1 };

struct LaneHint {
  std::string lane;  // "host-ap", "join-ap", "awdl"
  Side side = Side::ThisDevice;
  std::optional<std::string> reason;
  std::string assist;
};

struct Elected {
  ElectedLane lane;
};
struct Blocked {
  std::vector<LaneHint> hints;
  ElectedLane lane;
};
struct NoLane {};
using LaneElection = std::variant<Elected, Blocked, NoLane>;

// The user hint: the disabled lane easiest to switch on.
struct LaneAvailability {
  Assist assist = Assist::Unassisted;
  std::optional<std::string> reason;
};

LaneAdvice disabled_reason(bool capable, const std::optional<control::PeerWifiLaneAdv>& lane);
std::optional<LaneAvailability> lane_availability(const control::PeerWifiCapsAdv& caps);
LaneElection elect_lane(const control::PeerWifiCapsAdv& local, const control::PeerWifiCapsAdv& peer,
                        std::string_view local_id, std::string_view peer_id);
// A blocker on this device among the election's hints.
bool blocked_here(const LaneElection& election);
// "Elected(Host)", "Blocked(Join, 1 hint)", "NoLane": for log lines.
std::string election_text(const LaneElection& election);

}  // namespace pn::peer_wifi
