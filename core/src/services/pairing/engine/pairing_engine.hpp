#pragma once
// One side of one nearby pairing: a state machine without I/O. The pump
// hands it each received message and sends what it returns; the engine
// reports to the pairing listener and ends with a PairingRecord.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "platform/clock/clock.hpp"
#include "ports/pairing_listener.hpp"
#include "services/pairing/engine/messages.hpp"
#include "services/pairing/engine/pairing_error.hpp"
#include "services/pairing/engine/sas.hpp"
#include "services/pairing/pairing_record.hpp"

namespace pn::pairing {

// This device as a pairing shows it.
struct LocalIdentity {
  std::string name;
  std::string device_type;
  crypto::SecretKey32 device_seed;
  crypto::PublicKey32 device_pub{};
  std::array<std::uint8_t, 32> tls_fp{};
};

// The fresh values of one engine; random unless a test fixes them.
struct EngineSecrets {
  crypto::SecretKey32 eph_secret;
  std::array<std::uint8_t, 16> pairing_id{};
  std::array<std::uint8_t, 16> nonce{};
  // Ends the process with "OS CSPRNG must be available" when the source fails.
  static EngineSecrets random(crypto::RandomSource& source = crypto::os_random());
};

struct EngineDeps {
  std::shared_ptr<PairingListener> listener;  // none: nobody hears
  std::shared_ptr<Clock> clock;
  SasMismatchCounter* counter = &process_sas_counter();
};

enum class Role : std::uint8_t { Sender, Receiver };
enum class EngineState : std::uint8_t {
  AwaitingAck = 0,
  AwaitingHello = 1,
  AckSent = 3,
  SasShown = 4,
  Verified = 5,
  Aborted = 6,
};
std::string_view state_name(EngineState s);

// The first 40 characters, runs of separators turned into one space.
std::string sanitize_peer_text(std::string_view text);
// Lowercase hex SHA-256 of a device public key.
std::string device_id_of(std::span<const std::uint8_t, 32> device_pub);

// The signed bytes of an ephemeral signature.
std::vector<std::uint8_t> eph_sig_message(std::span<const std::uint8_t, 16> pairing_id,
                                          std::span<const std::uint8_t, 32> signer_eph,
                                          std::span<const std::uint8_t, 32> other_eph,
                                          std::span<const std::uint8_t, 16> nonce,
                                          std::span<const std::uint8_t, 32> signer_tls_fp);
struct TranscriptInputs {
  std::array<std::uint8_t, 32> sender_device{}, receiver_device{}, sender_eph{}, receiver_eph{}, sender_tls{},
      receiver_tls{};
  std::array<std::uint8_t, 16> nonce{};
};
std::array<std::uint8_t, 32> transcript_hash(const TranscriptInputs& in);
// HKDF-SHA256(salt = pairing id, ikm = DH, info = "pellun/nearby-pair/v1" || transcript).
crypto::SecretKey32 derive_pairing_key(std::span<const std::uint8_t, 16> pairing_id, std::span<const std::uint8_t, 32> dh,
                                       std::span<const std::uint8_t, 32> transcript);

using Outputs = std::vector<NearbyPairingMessage>;

class PairingEngine {
 public:
  static PairingEngine receiver(const LocalIdentity& me, EngineDeps deps, EngineSecrets secrets = EngineSecrets::random());
  static PairingEngine sender(PairingMode mode, const LocalIdentity& me, EngineDeps deps,
                              EngineSecrets secrets = EngineSecrets::random());

  // Sender staging: what a scanned link promised, and for "sas" the device
  // id under which the user picked the peer.
  void stage_expected(const crypto::PublicKey32& device_pub, const std::array<std::uint8_t, 32>& tls_fp,
                      const std::array<std::uint8_t, 16>& nonce,
                      std::optional<crypto::PublicKey32> eph_pub = std::nullopt);
  void set_advertised_device_id(std::string id) { advertised_device_id_ = std::move(id); }
  void set_words_required(bool v) { words_required_ = v; }
  // A receiver armed by a quick-share window takes only quick-send hellos.
  void arm_quick_window(bool words_required) {
    mode_ = PairingMode::QuickSend;
    words_required_ = words_required;
  }

  // A quick-send sender's proof that it holds the link (base64url).
  void set_quick_proof(std::string proof) { quick_proof_ = std::move(proof); }
  // The sender's opening message; it is kept until taken for its wire.
  NearbyPairHello hello() const;
  std::optional<NearbyPairHello> take_pending_hello();

  PairingResult<Outputs> handle(const NearbyPairingMessage& message);
  // The user's comparison: nothing to send, or one confirm or abort line.
  PairingResult<std::optional<NearbyPairingMessage>> confirm_sas(std::string_view pairing_id,
                                                                 const std::vector<std::string>& words);
  // Cancel by the user: the abort line to send, if the peer is to be told.
  // Returns nothing and changes nothing for another id or a terminal engine.
  std::optional<NearbyPairingMessage> cancel(std::string_view pairing_id);
  // A failure outside the engine (wire, time limit). Whether the listener
  // was told (never in quick-send, never for a terminal engine).
  bool fail(const PairingError& error);

  using RecordHook = std::function<void(const PairingRecord&)>;
  void set_record_hook(RecordHook hook) { record_hook_ = std::move(hook); }

  Role role() const { return role_; }
  PairingMode mode() const { return mode_; }
  EngineState state() const { return state_; }
  bool terminal() const { return state_ == EngineState::Verified || state_ == EngineState::Aborted; }
  // Set once the engine is terminal; readable without the engine's lock, so a
  // registry holding its own lock can tell an ended ceremony from a live one.
  std::shared_ptr<const std::atomic<bool>> ended_flag() const { return ended_.flag; }
  // The user already confirmed the words here (the peer may not have yet).
  bool locally_confirmed() const { return local_confirmed_; }
  // The peer's confirmation of the words has arrived.
  bool peer_confirmed() const { return peer_confirmed_; }
  std::optional<PairingAbortReason> abort_reason() const { return abort_reason_; }
  const std::string& pairing_id_text() const { return pairing_id_text_; }
  const std::optional<PairingRecord>& completed_record() const { return completed_; }
  std::optional<std::string> peer_device_id() const;
  const std::optional<std::array<std::uint8_t, 32>>& transcript() const { return transcript_; }
  // The words a quick-send ceremony keeps for its own listener.
  std::vector<std::string> take_quick_words() { return std::exchange(words_, {}); }
  const crypto::PublicKey32& own_eph_pub() const { return own_eph_pub_; }
  // A receiver's pairing nonce (the link carries it).
  std::array<std::uint8_t, 16> nonce() const { return nonce_.value_or(std::array<std::uint8_t, 16>{}); }

 private:
  PairingEngine(Role role, PairingMode mode, const LocalIdentity& me, EngineDeps deps, EngineSecrets secrets);

  PairingResult<Outputs> on_hello(const NearbyPairHello& m);
  PairingResult<Outputs> on_ack(const NearbyPairAck& m);
  PairingResult<Outputs> on_eph_sig(const NearbyPairEphSig& m);
  PairingResult<Outputs> on_confirm(const NearbyPairConfirm& m);
  void on_abort(const NearbyPairAbort& m);

  Outputs abort_local(const PairingError& error, std::string_view reason);
  PairingResult<void> zero_check(const crypto::PublicKey32& peer_eph);
  void compute_transcript();
  void words_ready();
  bool needs_words() const;
  PairingResult<void> finish();
  void enter(EngineState terminal_state) {
    state_ = terminal_state;
    ended_.flag->store(true, std::memory_order_release);
  }
  PairingResult<void> finish_if_confirmed();
  std::string counter_key() const;
  std::int64_t now_ms() const { return deps_.clock ? deps_.clock->monotonic_ms() : 0; }
  template <class F>
  void tell(F&& f) {
    if (deps_.listener) f(*deps_.listener);
  }

  Role role_;
  PairingMode mode_;
  EngineState state_;
  std::optional<PairingAbortReason> abort_reason_;
  std::array<std::uint8_t, 16> pairing_id_{};
  std::string pairing_id_text_;
  LocalIdentity me_;
  std::optional<crypto::SecretKey32> own_eph_secret_;
  crypto::PublicKey32 own_eph_pub_{};
  std::optional<std::array<std::uint8_t, 16>> nonce_;
  std::optional<crypto::PublicKey32> peer_device_pub_, peer_eph_pub_;
  std::optional<std::array<std::uint8_t, 32>> peer_tls_fp_;  // staged: cleared on abort
  std::string peer_name_, peer_device_type_;
  std::optional<crypto::PublicKey32> expected_device_pub_, expected_eph_pub_;
  std::optional<std::array<std::uint8_t, 32>> expected_tls_fp_;
  std::optional<std::array<std::uint8_t, 16>> expected_nonce_;
  std::optional<std::string> advertised_device_id_;
  std::optional<std::array<std::uint8_t, 32>> transcript_;
  bool words_announced_ = false, local_confirmed_ = false, peer_confirmed_ = false, words_required_ = false;
  bool hello_pending_ = false;
  std::optional<std::string> quick_proof_;
  std::vector<std::string> words_;
  std::optional<PairingRecord> completed_;
  RecordHook record_hook_;
  EngineDeps deps_;
  // A copy (a quick-share window's keys, one per ceremony) ends on its own;
  // no move either, so the flag is never empty.
  struct EndedFlag {
    EndedFlag() = default;
    EndedFlag(const EndedFlag& o) : flag(std::make_shared<std::atomic<bool>>(o.flag->load())) {}
    EndedFlag& operator=(const EndedFlag& o) {
      if (this != &o) flag = std::make_shared<std::atomic<bool>>(o.flag->load());
      return *this;
    }
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  };
  EndedFlag ended_;
};

// "nearby pairing: invalid pairingId format" unless 32 hex digits of either case.
PairingResult<void> check_pairing_id_format(std::string_view text);

}  // namespace pn::pairing
