#pragma once
// ControlMessage: the one vocabulary of every control wire (LAN control
// channel, BLE, signalling relay, and the sealed channel over any of them).
// A message is one of 47 kinds; on a wire it is one compact JSON object on
// one line whose first member "type" names the kind.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "domain/pn_error.hpp"
#include "domain/wire/control/account_messages.hpp"
#include "domain/wire/control/carrier_messages.hpp"
#include "domain/wire/control/path_messages.hpp"
#include "domain/wire/control/session_messages.hpp"

namespace pn::control {

// In declaration order; the wire carries only the name.
enum class ControlKind : std::uint8_t {
  SessionHello,
  SessionAck,
  SessionResume,
  ProbeProof,
  ProbeAck,
  ProgressQuery,
  Progress,
  Candidates,
  UnknownPeer,
  MtuAdv,
  SealSalt,
  ReconnectHello,
  ReconnectChallenge,
  ReconnectProof,
  Cancel,
  Pause,
  Resume,
  Paused,
  Resumed,
  FileVerified,
  FileFailed,
  RosterSync,
  ProfileSync,
  WebrtcOffer,
  WebrtcAnswer,
  WebrtcIce,
  Sealed,
  PairState,
  TransferOffer,
  TransferOfferRespond,
  ClipboardUpdate,
  ClipboardHello,
  ClipboardFetch,
  ClipboardPull,
  ClipboardPullReply,
  TransferSeen,
  PeerWifiCaps,
  SeedEpoch,
  AccountRotate,
  PeerWifiCreds,
  PeerWifiForming,
  PeerWifiEnableRequest,
  PeerWifiEnableResponse,
  FriendDial,
  PathSwitch,
  PathHold,
  QuickShareEnd,
};

inline constexpr std::size_t kControlKindCount = 47;

// "session-hello" ... "quick-share-end".
std::string_view kind_name(ControlKind kind);
// All 47 names in kind order.
std::span<const std::string_view> kind_names();
// The kind a wire name names; exact bytes, no case folding.
std::optional<ControlKind> kind_from_name(std::string_view name);
// The nine kinds a sealed channel lets through unsealed: probe-proof,
// probe-ack, candidates, unknown-peer, mtu-adv, seal-salt and the three
// reconnect kinds.
bool passes_unsealed(ControlKind kind);

// Payload alternatives in kind order: the variant index is the kind.
using ControlPayload =
    std::variant<SessionHello, SessionAck, SessionResume, ProbeProof, ProbeAck, ProgressQuery, Progress, Candidates,
                 UnknownPeer, MtuAdv, SealSaltAdv, ReconnectHello, ReconnectChallenge, ReconnectProof, Cancel, Pause,
                 Resume, Paused, Resumed, FileVerified, FileFailed, RosterSync, ProfileSync, WebrtcOffer, WebrtcAnswer,
                 WebrtcIce, SealedEnvelope, PairStateFrame, TransferOffer, TransferOfferRespond, ClipboardUpdate,
                 ClipboardHello, ClipboardFetch, ClipboardPull, ClipboardPullReply, TransferSeen, PeerWifiCapsAdv,
                 SeedEpoch, AccountRotateFrame, PeerWifiCreds, PeerWifiForming, PeerWifiEnableRequest,
                 PeerWifiEnableResponse, FriendDial, PathSwitch, PathHold, QuickShareEnd>;
static_assert(std::variant_size_v<ControlPayload> == kControlKindCount);

namespace detail {
template <class T, class V>
struct IndexIn;
template <class T, class... Ts>
struct IndexIn<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr std::array<bool, sizeof...(Ts)> same{std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < same.size(); ++i)
      if (same[i]) return i;
    return same.size();
  }();
};
}  // namespace detail

template <class T>
concept ControlPayloadType = detail::IndexIn<T, ControlPayload>::value < kControlKindCount;

// The kind a payload record stands for.
template <ControlPayloadType T>
inline constexpr ControlKind kind_of = static_cast<ControlKind>(detail::IndexIn<T, ControlPayload>::value);

class ParsedControlLine;

class ControlMessage {
 public:
  // An empty session-hello; Asio needs results it can default-construct.
  ControlMessage();
  // Out of line: the payload variant's copy, move and destruction are
  // compiled once, not in every unit that passes a message around.
  ControlMessage(const ControlMessage&);
  ControlMessage(ControlMessage&&) noexcept;
  ControlMessage& operator=(const ControlMessage&);
  ControlMessage& operator=(ControlMessage&&) noexcept;
  ~ControlMessage();
  // Out of line too, one per payload type: a constructor in the header made
  // every unit that built a message compile the variant's destruction.
  template <ControlPayloadType T>
  ControlMessage(T payload);  // NOLINT: implicit on purpose

  ControlKind kind() const { return static_cast<ControlKind>(payload_.index()); }
  std::string_view kind_name() const { return control::kind_name(kind()); }
  bool is_sealed_carrier() const { return kind() == ControlKind::Sealed; }

  const ControlPayload& payload() const { return payload_; }
  ControlPayload& payload() { return payload_; }

  template <ControlPayloadType T>
  const T* get_if() const {
    return std::get_if<T>(&payload_);
  }
  template <ControlPayloadType T>
  T* get_if() {
    return std::get_if<T>(&payload_);
  }

  // The object text without a line end: "type" first, then the payload's
  // members in declared order. Internal "control encode: {}" only for text
  // that is not UTF-8, which a peer could not read (the record writer would
  // quietly replace it).
  Result<std::string> to_json() const;

  // The strict reader: one JSON object of a known kind whose payload passes
  // that kind's reading rules and checks. Every failure is Protocol.
  static Result<ControlMessage> decode_line(std::string_view line);

  // For receive loops: like decode_line, but a well-formed object whose
  // "type" names no kind of this build is UnknownKind rather than Invalid.
  static ParsedControlLine parse_line(std::string_view line);

  // How the message reached this device: false for a plaintext line, true
  // once a sealed transport opened it from a frame. A receiver of a kind
  // that may travel either way reads it; it is not part of the content.
  bool arrived_sealed() const { return arrived_sealed_; }
  void mark_arrived_sealed() { arrived_sealed_ = true; }

  friend bool operator==(const ControlMessage& a, const ControlMessage& b);

 private:
  ControlPayload payload_;
  bool arrived_sealed_ = false;
};

// The outcome of reading one line for a receive loop.
class ParsedControlLine {
 public:
  enum class Outcome : std::uint8_t { Message, UnknownKind, Invalid };

  static ParsedControlLine message(ControlMessage m);
  static ParsedControlLine unknown_kind();
  ParsedControlLine(const ParsedControlLine&);
  ParsedControlLine(ParsedControlLine&&) noexcept;
  ParsedControlLine& operator=(const ParsedControlLine&);
  ParsedControlLine& operator=(ParsedControlLine&&) noexcept;
  ~ParsedControlLine();
  static ParsedControlLine invalid(PnError e);

  Outcome outcome() const { return static_cast<Outcome>(value_.index()); }
  bool is_message() const { return outcome() == Outcome::Message; }
  bool is_unknown_kind() const { return outcome() == Outcome::UnknownKind; }
  bool is_invalid() const { return outcome() == Outcome::Invalid; }
  // Only for the outcome that holds them.
  const ControlMessage& message() const;
  ControlMessage take_message() &&;
  const PnError& error() const;

 private:
  struct Unknown {};
  using Value = std::variant<ControlMessage, Unknown, PnError>;
  explicit ParsedControlLine(Value v);
  Value value_;
};

// What a receive loop logs (at debug) when it skips an UnknownKind line.
inline constexpr std::string_view kSkippedUnknownKind = "skipped unknown control line kind (forward-compat)";

}  // namespace pn::control

namespace pn {
using control::ControlKind;
using control::ControlMessage;
using control::ParsedControlLine;
}  // namespace pn
