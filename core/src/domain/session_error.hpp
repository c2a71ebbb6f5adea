#pragma once
// The error of the nearby sessions code, and the pairing layer's error about
// a peer it cannot use. Both convert into PnError.

#include <cstdint>
#include <memory>
#include <string>

#include "domain/pn_error.hpp"

namespace pn {

struct SessionError {
  enum class Kind : std::uint8_t {
    Internal,
    TlsCertFp,
    Io,
    SourceChanged,
    CertInvalid,
    Transport,
    FileVerification,
    UnknownDevice,
    Protocol,
    NoUploadToken,
    RosterSyncUnsupported,
    ClipboardUnsupported,
    HelloReplay,
    NoCertKexResponder,
    FriendAclDenied,
    DeviceRevoked,
    BadSessionId,
    NearbyHello,
    TooManyConsentSessions,
    BadFileId,
    ReceiverAlreadyRunning,
    NoNearbyReceiver,
    UnknownNearbySession,
    NotAwaitingConsent,
    SessionClaimedTwice,
    InvalidArgument,
    BatchFile,
    SendCancelled,
  };

  Kind kind = Kind::Internal;
  // The message, the fixed context text, or the session id, as the case carries.
  std::string text;
  // NotAwaitingConsent: the state text.
  std::string state;
  // BatchFile: the file index and the inner error.
  std::uint64_t file_index = 0;
  std::shared_ptr<const PnError> inner;

  static SessionError of(Kind k, std::string text = {}) {
    SessionError e;
    e.kind = k;
    e.text = std::move(text);
    return e;
  }
  static SessionError not_awaiting_consent(std::string session_id, std::string state) {
    auto e = of(Kind::NotAwaitingConsent, std::move(session_id));
    e.state = std::move(state);
    return e;
  }
  static SessionError batch_file(std::uint64_t index, PnError inner) {
    auto e = of(Kind::BatchFile);
    e.file_index = index;
    e.inner = std::make_shared<const PnError>(std::move(inner));
    return e;
  }

  std::string display() const;
};

struct UnpairError {
  enum class Kind : std::uint8_t {
    SameAccountLostState,
    FriendLostState,
    TransferRunning,
    NeverPaired,
    PairingInvalid,
  };
  Kind kind = Kind::NeverPaired;
  std::string device_id;

  std::string display() const;
};

}  // namespace pn
