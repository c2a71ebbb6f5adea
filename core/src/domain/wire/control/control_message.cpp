/*
 * Implements the message type of the control wires: the table between kinds and wire names, the
 * writer that turns a message into one JSON object, and the out-of-line special members of
 * ControlMessage and ParsedControlLine. Kind, name and payload are tied by position alone: the
 * variant index, the ControlKind value and the slot in kKindNames must agree. to_json checks the
 * text of the payload, writes "type" from that table and then the members from the payload's
 * Describe record. ParsedControlLine uses the same idea, with its variant index as the outcome.
 */
#include "domain/wire/control/control_message.hpp"

#include "domain/panic.hpp"
#include "domain/record/json_writer.hpp"
#include "domain/record/text.hpp"

namespace pn::control {

namespace {

// Must follow the order of ControlKind: "sealed" sits at index 26 because ControlKind::Sealed is
// 26. A name too many fails to compile, but one too few leaves an empty name in the last slot, and
// two swapped names go unnoticed by the compiler.
constexpr std::array<std::string_view, kControlKindCount> kKindNames{
    "session-hello",
    "session-ack",
    "session-resume",
    "probe-proof",
    "probe-ack",
    "progress-query",
    "progress",
    "candidates",
    "unknown-peer",
    "mtu-adv",
    "seal-salt",
    "reconnect-hello",
    "reconnect-challenge",
    "reconnect-proof",
    "cancel",
    "pause",
    "resume",
    "paused",
    "resumed",
    "file-verified",
    "file-failed",
    "roster-sync",
    "profile-sync",
    "webrtc-offer",
    "webrtc-answer",
    "webrtc-ice",
    "sealed",
    "pair-state",
    "transfer-offer",
    "transfer-offer-respond",
    "clipboard-update",
    "clipboard-hello",
    "clipboard-fetch",
    "clipboard-pull",
    "clipboard-pull-reply",
    "transfer-seen",
    "peer-wifi-caps",
    "seed-epoch",
    "account-rotate",
    "peer-wifi-creds",
    "peer-wifi-forming",
    "peer-wifi-enable-request",
    "peer-wifi-enable-response",
    "friend-dial",
    "path-switch",
    "path-hold",
    "quick-share-end",
};

// Lets text_valid recognize a vector at compile time and look at its elements.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Whether every text inside a value is UTF-8.
template <class T>
bool text_valid(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return record::valid_utf8(v);
  } else if constexpr (record::is_optional_v<T>) {
    // An absent optional has no text to be wrong.
    return !v || text_valid(*v);
  } else if constexpr (IsVector<T>::value) {
    for (const auto& item : v)
      if (!text_valid(item)) return false;
    return true;
  } else if constexpr (std::is_same_v<T, ProfileField>) {
    // ProfileField has a Codec and no Describe record, so without this branch it would fall to the
    // last one and its text would go unchecked.
    return text_valid(v.key) && text_valid(v.value);
  } else if constexpr (record::DescribedRecord<T>) {
    // Applies text_valid to each described member through its member pointer and stops at the
    // first bad one. This recurses through nested records, and a record with no members yields
    // true, the value of an empty && fold.
    return std::apply([&](const auto&... f) { return (text_valid(v.*f.member) && ...); },
                      record::Describe<T>::record.fields);
  } else {
    // Numbers and booleans end here, and so does any type no branch above knows. A new type that
    // holds text but has its own Codec needs a branch like ProfileField's.
    return true;
  }
}

}  // namespace

// at() throws std::out_of_range for a value cast from beyond the last kind, where operator[] would
// read past the table.
std::string_view kind_name(ControlKind kind) { return kKindNames.at(static_cast<std::size_t>(kind)); }

std::span<const std::string_view> kind_names() { return kKindNames; }

// A linear search over the 47 names; the slot found is the kind, so "session-ack" in slot 1 gives
// SessionAck. An empty or unknown name gives nullopt.
std::optional<ControlKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<ControlKind>(i);
  return std::nullopt;
}

bool passes_unsealed(ControlKind kind) {
  switch (kind) {
    case ControlKind::ProbeProof:
    case ControlKind::ProbeAck:
    case ControlKind::Candidates:
    case ControlKind::UnknownPeer:
    case ControlKind::MtuAdv:
    case ControlKind::SealSalt:
    case ControlKind::ReconnectHello:
    case ControlKind::ReconnectChallenge:
    case ControlKind::ReconnectProof: return true;
    // A new kind needs sealing unless it is added above. The sealed carrier also answers false;
    // is_sealed_carrier is the question to ask for that one.
    default: return false;
  }
}

std::string_view tier_name(TrustTier tier) {
  switch (tier) {
    case TrustTier::SameAccount: return "same-account";
    case TrustTier::Friend: return "friend";
    case TrustTier::Paired: return "paired";
  }
  // Reached only by a value outside the enum, and keeps the function from ending without a return.
  // Reading is stricter: tier_from_name gives nullopt for an unknown name.
  return "paired";
}

std::optional<TrustTier> tier_from_name(std::string_view name) {
  if (name == "same-account") return TrustTier::SameAccount;
  if (name == "friend") return TrustTier::Friend;
  if (name == "paired") return TrustTier::Paired;
  return std::nullopt;
}

// Visits the payload so that P, and with it the Describe record, is known at compile time. A
// TransferSeen with id "t1" becomes {"type":"transfer-seen","transferId":"t1"}. arrived_sealed is
// not written, so it is lost on a round trip.
Result<std::string> ControlMessage::to_json() const {
  return std::visit(
      [&](const auto& p) -> Result<std::string> {
        using P = std::decay_t<decltype(p)>;
        // Tested before anything is written, so a failure yields no partial object.
        if (!text_valid(p)) return fail(ErrorKind::Internal, "control encode: string is not valid UTF-8");
        record::Writer w;
        // "type" goes out before the payload's fields because the wire format has it as the first
        // member.
        w.begin_object();
        w.key("type");
        w.string(kind_name());
        record::write_fields(record::Describe<P>::record, w, p);
        w.end_object();
        return w.take();
      },
      payload_);
}

ControlMessage::ControlMessage() = default;
// The definition lives only in this file, so each payload type needs its explicit instantiation
// below; a type added to ControlPayload without one compiles but fails to link where a message is
// built from it. in_place_type picks the alternative by exact type, with no conversion between
// payloads.
template <ControlPayloadType T>
ControlMessage::ControlMessage(T payload) : payload_(std::in_place_type<T>, std::move(payload)) {}
// Every payload type's constructor, in kind order.
template ControlMessage::ControlMessage(SessionHello);
template ControlMessage::ControlMessage(SessionAck);
template ControlMessage::ControlMessage(SessionResume);
template ControlMessage::ControlMessage(ProbeProof);
template ControlMessage::ControlMessage(ProbeAck);
template ControlMessage::ControlMessage(ProgressQuery);
template ControlMessage::ControlMessage(Progress);
template ControlMessage::ControlMessage(Candidates);
template ControlMessage::ControlMessage(UnknownPeer);
template ControlMessage::ControlMessage(MtuAdv);
template ControlMessage::ControlMessage(SealSaltAdv);
template ControlMessage::ControlMessage(ReconnectHello);
template ControlMessage::ControlMessage(ReconnectChallenge);
template ControlMessage::ControlMessage(ReconnectProof);
template ControlMessage::ControlMessage(Cancel);
template ControlMessage::ControlMessage(Pause);
template ControlMessage::ControlMessage(Resume);
template ControlMessage::ControlMessage(Paused);
template ControlMessage::ControlMessage(Resumed);
template ControlMessage::ControlMessage(FileVerified);
template ControlMessage::ControlMessage(FileFailed);
template ControlMessage::ControlMessage(RosterSync);
template ControlMessage::ControlMessage(ProfileSync);
template ControlMessage::ControlMessage(WebrtcOffer);
template ControlMessage::ControlMessage(WebrtcAnswer);
template ControlMessage::ControlMessage(WebrtcIce);
template ControlMessage::ControlMessage(SealedEnvelope);
template ControlMessage::ControlMessage(PairStateFrame);
template ControlMessage::ControlMessage(TransferOffer);
template ControlMessage::ControlMessage(TransferOfferRespond);
template ControlMessage::ControlMessage(ClipboardUpdate);
template ControlMessage::ControlMessage(ClipboardHello);
template ControlMessage::ControlMessage(ClipboardFetch);
template ControlMessage::ControlMessage(ClipboardPull);
template ControlMessage::ControlMessage(ClipboardPullReply);
template ControlMessage::ControlMessage(TransferSeen);
template ControlMessage::ControlMessage(PeerWifiCapsAdv);
template ControlMessage::ControlMessage(SeedEpoch);
template ControlMessage::ControlMessage(AccountRotateFrame);
template ControlMessage::ControlMessage(PeerWifiCreds);
template ControlMessage::ControlMessage(PeerWifiForming);
template ControlMessage::ControlMessage(PeerWifiEnableRequest);
template ControlMessage::ControlMessage(PeerWifiEnableResponse);
template ControlMessage::ControlMessage(FriendDial);
template ControlMessage::ControlMessage(PathSwitch);
template ControlMessage::ControlMessage(PathHold);
template ControlMessage::ControlMessage(QuickShareEnd);
ControlMessage::ControlMessage(const ControlMessage&) = default;
ControlMessage::ControlMessage(ControlMessage&&) noexcept = default;
ControlMessage& ControlMessage::operator=(const ControlMessage&) = default;
ControlMessage& ControlMessage::operator=(ControlMessage&&) noexcept = default;
ControlMessage::~ControlMessage() = default;
// Compares kind and payload only: a message that arrived sealed equals the same message from a
// plaintext line.
bool operator==(const ControlMessage& a, const ControlMessage& b) { return a.payload_ == b.payload_; }

// The alternatives of Value stand in the order of Outcome, since outcome() casts the index:
// ControlMessage 0, Unknown 1, PnError 2. Reordering one without the other would mislabel lines.
ParsedControlLine::ParsedControlLine(Value v) : value_(std::move(v)) {}
ParsedControlLine::ParsedControlLine(const ParsedControlLine&) = default;
ParsedControlLine::ParsedControlLine(ParsedControlLine&&) noexcept = default;
ParsedControlLine& ParsedControlLine::operator=(const ParsedControlLine&) = default;
ParsedControlLine& ParsedControlLine::operator=(ParsedControlLine&&) noexcept = default;
ParsedControlLine::~ParsedControlLine() = default;
// The factories are the way in, as the constructor from Value is private; the alternative each one
// stores sets the outcome.
ParsedControlLine ParsedControlLine::message(ControlMessage m) { return ParsedControlLine(Value(std::move(m))); }
ParsedControlLine ParsedControlLine::unknown_kind() { return ParsedControlLine(Value(Unknown{})); }
ParsedControlLine ParsedControlLine::invalid(PnError e) { return ParsedControlLine(Value(std::move(e))); }

// Ask is_message() first; calling this on another outcome is a programming error and goes to
// panic. The reference lives only as long as this object.
const ControlMessage& ParsedControlLine::message() const {
  if (!is_message()) panic("ParsedControlLine::message on a line that holds no message");
  return std::get<ControlMessage>(value_);
}

// Callable only on an rvalue, as in std::move(line).take_message(), which shows at the call that
// the line is used up. The variant keeps its alternative after the move, so is_message() still
// answers true although the content has been moved out.
ControlMessage ParsedControlLine::take_message() && {
  if (!is_message()) panic("ParsedControlLine::take_message on a line that holds no message");
  return std::move(std::get<ControlMessage>(value_));
}

// An unknown kind holds no error, so this panics for it too; test is_invalid(), not just
// !is_message().
const PnError& ParsedControlLine::error() const {
  if (!is_invalid()) panic("ParsedControlLine::error on a line that is not invalid");
  return std::get<PnError>(value_);
}

}  // namespace pn::control
