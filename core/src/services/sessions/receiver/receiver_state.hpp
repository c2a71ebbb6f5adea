#pragma once
// The running receiver's shared state (NearbyReceiver), the immutable context
// of every accepted connection (AcceptContext) and the narrow services they
// call out to. Built by the receiver start; shared by the accept loop and
// every session of the receiver.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "domain/wire/control/control_message.hpp"
#include "platform/clock/clock.hpp"
#include "ports/incoming_nearby_listener.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/sessions/guidance/state.hpp"
#include "services/sessions/receiver/consent.hpp"
#include "services/sessions/receiver/control_loop.hpp"
#include "services/sessions/receiver/data_path.hpp"
#include "services/sessions/receiver/receive_history.hpp"
#include "services/sessions/receiver/replay_cache.hpp"
#include "services/sessions/session_types/receive_session_record.hpp"

namespace pn::control {
class MirrorEngine;
}
namespace pn::transfer {
class OutOfBandHandler;
}
namespace pn::nearby::recv::webrtc {
class WebrtcAnsweringService;
}

namespace pn::sessions {

struct AcceptContext;
class SinkInterceptor;

// A seal-salt advert's MAC with the time stamp it was made over.
struct SaltMac {
  std::vector<std::uint8_t> mac;
  std::uint64_t fresh = 0;
};

// What a certless hello brings to the nearby session-hello checks.
struct CertlessHelloInput {
  control::SessionHello hello;
  std::optional<std::array<std::uint8_t, 16>> peer_salt;
  std::optional<::pn::sessions::SaltMac> peer_salt_mac;
  ControlTransportHandle transport;
  std::shared_ptr<const AcceptContext> context;
};

class CertlessHelloService {
 public:
  virtual ~CertlessHelloService() = default;
  virtual boost::asio::awaitable<Status> serve(CertlessHelloInput input) = 0;
};

// The core session's certificate key-exchange entry (the same-account
// receive driver behind it).
class CertKexEntry {
 public:
  virtual ~CertKexEntry() = default;
  virtual boost::asio::awaitable<Status> serve_cert_kex_hello(ControlTransportHandle transport, std::string device,
                                                              control::SessionHello hello, ControlWireKind rung) = 0;
  // A paired nearby device's candidate exchange opened on this connection;
  // the peer is whoever the leading seal-salt advert proves it to be.
  virtual boost::asio::awaitable<Status> serve_candidates(ControlTransportHandle transport,
                                                          control::Candidates candidates,
                                                          std::optional<std::array<std::uint8_t, 16>> salt,
                                                          std::optional<::pn::sessions::SaltMac> salt_mac) = 0;
  // This device's own seal-salt advert for the peer whose advert this is;
  // nothing when no known peer's key opens its MAC.
  virtual std::optional<control::SealSaltAdv> seal_salt_reply(const control::SealSaltAdv& peer) = 0;
  // A connection whose first line after the seal-salt advert is sealed: a
  // paired peer's pair-state notice (the transport still holds that line).
  virtual boost::asio::awaitable<Status> serve_sealed_notice(ControlTransportHandle transport,
                                                             std::array<std::uint8_t, 16> salt,
                                                             ::pn::sessions::SaltMac salt_mac) {
    (void)transport;
    (void)salt;
    (void)salt_mac;
    co_return fail(ErrorKind::Protocol, "sealed pair-state notices are not taken here");
  }
};

struct NearbyPart {
  // The owning core session, while it lives.
  std::function<std::shared_ptr<CertKexEntry>()> session_owner;
  std::shared_ptr<CertlessHelloService> certless;
};

// Answers a roster-sync that arrived on an authenticated connection.
class RosterSyncService {
 public:
  virtual ~RosterSyncService() = default;
  virtual boost::asio::awaitable<Status> serve(control::RosterSync sync, ControlTransportHandle transport) = 0;
};

class ClipboardConnections {
 public:
  virtual ~ClipboardConnections() = default;
  virtual boost::asio::awaitable<Status> serve_connection(ControlTransportHandle transport) = 0;
};

struct FriendSigner {
  std::string account_id;
  crypto::PublicKey32 account_key{};
};

class FriendResolver {
 public:
  virtual ~FriendResolver() = default;
  virtual std::optional<FriendSigner> signer_of(const control::SessionHello& hello) = 0;
  virtual bool device_allowed(const std::string& friend_account_id) = 0;
};

struct AcceptContext {
  std::string cert_envelope;  // empty without a certificate
  std::string tls_fingerprint;
  std::filesystem::path download_dir;
  std::shared_ptr<Mutex<std::set<std::string>>> revoked;
  crypto::PublicKey32 account_key{};
  crypto::SecretKey32 device_signing_key;  // the Ed25519 seed
  crypto::PublicKey32 device_pub{};
  std::array<std::uint8_t, 32> device_id{};
  std::shared_ptr<RosterSyncService> roster_sync;
  std::optional<NearbyPart> nearby;
  std::shared_ptr<FriendResolver> friend_resolver;
  std::shared_ptr<ClipboardConnections> clipboard;
  std::function<void(const std::string& device_id)> device_seen;
};

struct TransitionWindow {
  std::vector<crypto::PublicKey32> kept_device_keys;
  crypto::PublicKey32 old_account_key{};
  crypto::PublicKey32 removed_device_key{};
  std::int64_t expiry_ms = 0;  // monotonic
};

inline constexpr std::size_t kMaxSessionMirrors = 32;

struct NearbyReceiver {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<ReceiveHistoryDeps> history;  // none without a history store
  Mutex<std::map<std::string, std::shared_ptr<ReceiveSessionRecord>>> sessions{"sessions lock"};
  std::shared_ptr<ReceiveDataPath> data_path;
  // The same handler as it serves a data channel's requests of a session.
  std::shared_ptr<transfer::OutOfBandHandler> inband_delegate;
  // None registered: the server-p2p rung is refused.
  std::shared_ptr<nearby::recv::webrtc::WebrtcAnsweringService> webrtc;
  std::shared_ptr<ReplayCache> hello_replay;
  std::shared_ptr<ReplayCache> completed;
  std::shared_ptr<ReplayCache> cert_link_candidates;
  Mutex<std::optional<TransitionWindow>> transition{"transition window lock"};
  Mutex<std::map<std::string, std::shared_ptr<control::MirrorEngine>>> session_mirrors{"session_mirrors lock"};
  std::shared_ptr<sm::PeerTransferTable> table;
  std::shared_ptr<ConsentRegistry> consents;
  std::shared_ptr<IncomingSessionListener> session_listener;
  std::shared_ptr<IncomingNearbyListener> incoming_listener;
  std::shared_ptr<control_loop::ReceiveGuidance> guidance;
  // The negotiations the path asks and refusals keep: the core session's once
  // bound, else the receiver's own.
  std::shared_ptr<guidance::Registry> negotiations = std::make_shared<guidance::Registry>();
  std::shared_ptr<control_loop::PairStateHandler> pair_state;
  // Ends the peer's quick share (a peer's "end-quick-share" cancel).
  std::function<void(const std::string& peer_device_id)> end_quick_share;
  std::shared_ptr<StorageBackend> file_host;
  std::filesystem::path download_dir;
  // The folder the user chose last, read as each session is admitted: a new
  // choice takes the next transfer. None: `download_dir` stays.
  std::function<std::optional<std::filesystem::path>()> download_dir_now;
  // Takes over the files of a fetched clipboard clip; none: every file is a download.
  std::shared_ptr<SinkInterceptor> interceptor;
};

// Where a session admitted now saves its files.
std::filesystem::path session_download_dir(const NearbyReceiver& receiver);

// Registers the session's mirror; with 32 live ones held already the session
// goes on without an entry (never refused for it).
Status register_session_mirror(NearbyReceiver& receiver, const std::string& session_id,
                               std::shared_ptr<control::MirrorEngine> mirror);
std::shared_ptr<control::MirrorEngine> session_mirror_for(NearbyReceiver& receiver, const std::array<std::uint8_t, 16>& id);
// With `own`, only while the entry is still that mirror: a retry of the
// session may have registered its own under the id.
void remove_session_mirror(NearbyReceiver& receiver, const std::string& session_id,
                           const control::MirrorEngine* own = nullptr);

namespace session_types {
// Removes the session from the table, then tells the data path.
// `forget`: the session is over for good (completed, declined, cancelled):
// its uploads leave the data path at once. Otherwise (a failed attempt) a
// retry may still find them until they sit idle past their limit.
// With `own`, the attempt whose record that is: once a retry of the session
// took the table's entry, the earlier attempt's end changes nothing.
void end_session(NearbyReceiver& receiver, const std::array<std::uint8_t, 16>& session_id, bool forget,
                 const ReceiveSessionRecord* own = nullptr);
}  // namespace session_types

}  // namespace pn::sessions
