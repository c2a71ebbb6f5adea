#pragma once
// PnError: the core's one error value, and Result<T> = std::expected<T, PnError>.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace pn {

struct SessionError;
struct UnpairError;
struct NearbyError;
struct ClipboardError;

enum class ErrorKind : std::uint8_t {
  NoAccount,
  AccountExists,
  InvalidArgument,
  UnknownDevice,
  CertInvalid,
  VerificationFailed,
  Transport,
  Protocol,
  Keystore,
  Cancelled,
  Io,
  Internal,
  NoRadioAvailable,
  BluetoothAdvertiserStuck,
  TransferVerificationFailed,
  PeerNotReachable,
  PeerNoApplicableRung,
  NoLiveBleControlWire,
  BleLinkOpenFailed,
  PathDecisionTimedOut,
  ControlLinkLost,
  RelayPeerOffline,
  DeviceOffline,
};

inline constexpr std::size_t kErrorKindCount = 23;

// "NoAccount", "InvalidArgument", ...
std::string_view kind_name(ErrorKind kind);

// Whether the kind carries a message (NoAccount, AccountExists and Cancelled do not).
bool kind_has_message(ErrorKind kind);

// Texts that start a declined transfer's Transport message; such an error has no code.
inline constexpr std::string_view kDeclinedPrefix = "the transfer was declined: ";

class PnError {
 public:
  PnError(ErrorKind kind, std::string message = {});

  static PnError no_account() { return PnError(ErrorKind::NoAccount); }
  static PnError account_exists() { return PnError(ErrorKind::AccountExists); }
  static PnError cancelled() { return PnError(ErrorKind::Cancelled); }
  static PnError invalid_argument(std::string m) { return {ErrorKind::InvalidArgument, std::move(m)}; }
  static PnError unknown_device(std::string m) { return {ErrorKind::UnknownDevice, std::move(m)}; }
  static PnError cert_invalid(std::string m) { return {ErrorKind::CertInvalid, std::move(m)}; }
  static PnError verification_failed(std::string m) { return {ErrorKind::VerificationFailed, std::move(m)}; }
  static PnError transport(std::string m) { return {ErrorKind::Transport, std::move(m)}; }
  static PnError protocol(std::string m) { return {ErrorKind::Protocol, std::move(m)}; }
  static PnError keystore(std::string m) { return {ErrorKind::Keystore, std::move(m)}; }
  static PnError io(std::string m) { return {ErrorKind::Io, std::move(m)}; }
  static PnError internal(std::string m) { return {ErrorKind::Internal, std::move(m)}; }

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string_view kind_name() const { return pn::kind_name(kind_); }

  // The kind's Display text with the message in place.
  std::string display() const;
  // The 16-bit code: a valid marker for the kinds that may carry one, else the kind's own.
  std::uint16_t code() const;

  static PnError from_session_error(SessionError err);
  static PnError from_unpair_error(UnpairError err);
  // Keeps the nearby error's display text (domain/nearby_error.hpp).
  static PnError from_nearby(NearbyError err);
  // Keeps the clipboard error's display text (domain/clipboard_error.hpp).
  static PnError from_clipboard(const ClipboardError& err);

  friend bool operator==(const PnError&, const PnError&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, PnError>;
using Status = std::expected<void, PnError>;

inline std::unexpected<PnError> fail(PnError e) { return std::unexpected<PnError>(std::move(e)); }
inline std::unexpected<PnError> fail(ErrorKind kind, std::string message = {}) {
  return std::unexpected<PnError>(PnError(kind, std::move(message)));
}
template <class... Args>
std::unexpected<PnError> fail(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<PnError>(PnError(kind, fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace pn

template <>
struct fmt::formatter<pn::PnError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const pn::PnError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
