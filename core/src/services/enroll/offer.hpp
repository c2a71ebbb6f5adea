#pragma once
// One enrollment offer and what is shared around it: the cell from which the
// first connection takes the offer, the gate through which the user's
// approval of the words reaches the running exchange, and the sink that adds
// the joiner's certificate to the roster.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "identity/cert/device_cert.hpp"
#include "platform/async_runtime/notify.hpp"
#include "services/enroll/envelope.hpp"
#include "services/enroll/keys.hpp"

namespace pn::enroll {

inline constexpr std::uint32_t kLockoutAfter = 3;

struct EnrollHello {
  std::string name;
  std::string device_type;
  Id16 enroll_id{};
  Key32 eph_pub{}, device_pub{}, x25519_pub{}, code_commit{};
};

enum class OfferState : std::uint8_t { AwaitingHello, HelloReceived, CredentialSent, Acknowledged, Aborted };

// Takes the joiner's certificate (from its acknowledgement) into the roster.
using RosterSink = std::function<void(const SignedCertBody&)>;

struct OfferMaterial {
  std::vector<SignedCertBody> roster;
  std::vector<ProfileEntry> profile;
  Key32 device_pub{};
  crypto::SecretKey32 seed;
  RosterSink sink;
};

struct EnrollOffer {
  Id16 enroll_id{};
  crypto::X25519KeyPair eph;
  std::string code_text;
  RawCode raw{};
  Key32 device_pub{};
  crypto::SecretKey32 seed;  // zeroed when the offer goes
  std::vector<SignedCertBody> roster;
  std::vector<ProfileEntry> profile;
  std::optional<EnrollHello> hello;
  std::uint32_t failed = 0;
  bool approved = false;
  bool confirmed = false;
  OfferState state = OfferState::AwaitingHello;
  // The certificate sealed into the credential, once sealed.
  std::optional<SignedCertBody> sealed_cert;

  static EnrollOffer create(const Key32& device_pub, std::span<const std::uint8_t, 32> seed);

  // Protocol "offer is aborted", "enroll-hello enroll_id mismatch"; the words on success.
  Result<std::vector<std::string>> accept_hello(EnrollHello hello);
  // VerificationFailed "enrollment locked out", "SAS mismatch"; Protocol
  // "approve_joiner requires HelloReceived state".
  Status approve(const std::vector<std::string>& words);
  // The checks of the joiner's confirm; sets the confirmed gate.
  Status confirm(const Id16& enroll_id, bool match, std::span<const std::uint8_t> code_reveal,
                 std::span<const std::uint8_t, 32> k_enroll);
  // The envelope, nothing when a gate is open, or the seal's error.
  Result<std::optional<crypto::Bytes>> seal(std::span<const std::uint8_t, 32> k_enroll, std::int64_t now_ms);
  Status acknowledge(const Id16& enroll_id, bool ok);
};

using OfferCell = Mutex<std::optional<EnrollOffer>>;

// The user's words for the running exchange. Holds at most one set of words
// and one stored wake-up.
class ApprovalGate {
 public:
  void approve(std::vector<std::string> words);
  std::optional<std::vector<std::string>> take();
  // The next set of words, waiting for an approve when none is stored;
  // nothing once `stop` is set (a wake() makes the waiter look).
  boost::asio::awaitable<std::optional<std::vector<std::string>>> next(const std::atomic<bool>* stop = nullptr);
  void wake() { notify_.notify_all(); }
  // Fires on every approve and wake, for a waiter that waits on more than the gate.
  async_runtime::Notify& changed() { return notify_; }

 private:
  Mutex<std::optional<std::vector<std::string>>> words_{"approval lock"};
  async_runtime::Notify notify_;
};

// Shared flag with change notification: the join's abort signal.
class AbortSignal {
 public:
  void raise() {
    raised_.store(true);
    notify_.notify_all();
  }
  bool raised() const { return raised_.load(); }
  async_runtime::Notify& notify() { return notify_; }

 private:
  std::atomic<bool> raised_{false};
  async_runtime::Notify notify_;
};

// The joining device's user's answer to the words its join shows: nothing
// goes to the offering device before the user confirmed them, so an offer
// that only knows the public code gets no proof of it.
class WordsConfirmation {
 public:
  // The join shows its words for `enroll_id`; an earlier answer no longer counts.
  void shown(std::string enroll_id);
  // The user's answer. InvalidArgument "no enrollment join is showing
  // words", "enroll_id does not match the join".
  Status confirm(const std::string& enroll_id, std::vector<std::string> words);
  // The confirmed words, taken.
  std::optional<std::vector<std::string>> take();
  async_runtime::Notify& changed() { return notify_; }

 private:
  struct State {
    std::string enroll_id;
    bool showing = false;
    std::optional<std::vector<std::string>> answer;
  };
  Mutex<State> state_{"join words lock"};
  async_runtime::Notify notify_;
};

// Name cut to at most 63 bytes at a UTF-8 character boundary.
std::string cut_name(std::string_view name);

}  // namespace pn::enroll
