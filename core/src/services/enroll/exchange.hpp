#pragma once
// The two halves of one enrollment over an EnrollWire: the offering
// device's (hello, words, approval, code proof, credential, acknowledgement)
// and the joining device's (hello, words, code reveal, credential, ack).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "identity/keystore/identities.hpp"
#include "platform/clock/clock.hpp"
#include "ports/enrollment_listener.hpp"
#include "services/enroll/line_wire.hpp"
#include "services/enroll/offer.hpp"
#include "services/enroll/qr.hpp"

namespace pn::enroll {

// Waits on a peer that is only answering a machine, not a user.
inline constexpr std::chrono::seconds kPeerWait{60};
// The joiner's wait for the credential spans the other user's decision.
inline constexpr std::chrono::minutes kCredentialWait{10};

// The longest device type a hello may name.
inline constexpr std::size_t kMaxDeviceType = 63;

// Protocol "expected enroll-hello", "bad {key} (need N-byte hex)", a
// deviceType longer than kMaxDeviceType.
Result<EnrollHello> decode_hello(const EnrollWireMessage& message);

struct OffererRun {
  std::shared_ptr<EnrollWire> wire;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<ApprovalGate> gate;
  std::shared_ptr<EnrollmentListener> listener;
  RosterSink sink;  // may be empty
  std::shared_ptr<Clock> clock;
  // The account as it is now, taken into the offer (and the sink) right
  // before its credential is sealed: a rotation since the offer began (a
  // removal) is the one the joiner joins. May be empty.
  std::function<Status(EnrollOffer&, RosterSink&)> refresh;
  // Whether a device id is one of this account's now (it registered, or met
  // this device): a joiner gone between the credential and its answer that
  // shows up so did join. May be empty.
  std::function<bool(const std::string& device_id)> joined;
};

// How long a joiner gone after its credential has to show itself.
inline constexpr std::chrono::seconds kJoinerShowsWithin{120};

// Success covers a completed enrollment, an abort sent or received and a
// stop; an error is for the caller to report with on_enrollment_failed.
boost::asio::awaitable<Status> run_offerer(OffererRun run, EnrollOffer offer, EnrollHello hello);

struct JoinKeys {
  crypto::Ed25519KeyPair device;
  crypto::X25519KeyPair x25519;
};

struct JoinResult {
  EnrollCredential credential;
  JoinKeys keys;
  TlsKeyPair tls;
  // False when the install went through but the acknowledgement could not be sent.
  bool acknowledged = false;
};

// Makes the opened credential this device's account, durably.
using JoinInstall = std::function<Status(JoinResult&)>;

struct JoinerRun {
  std::shared_ptr<EnrollWire> wire;
  EnrollQrPayload target;
  std::string name;
  std::string device_type;
  std::shared_ptr<EnrollmentListener> listener;
  std::shared_ptr<AbortSignal> abort;
  std::shared_ptr<Clock> clock;
  // The user's answer to the words; nothing is revealed without it.
  std::shared_ptr<WordsConfirmation> confirm;
  // Runs before the acknowledgement, so the offerer puts into its roster
  // only a device that holds the account; empty: nothing is installed.
  JoinInstall install;
  // Set once the offering device sent its first line; none: not told.
  std::shared_ptr<std::atomic<bool>> heard;
};

// The installed credential once the ack is out, or the error that ended it.
boost::asio::awaitable<Result<JoinResult>> run_joiner(JoinerRun run, JoinKeys keys);

}  // namespace pn::enroll
