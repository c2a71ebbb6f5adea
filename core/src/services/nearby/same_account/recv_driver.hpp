#pragma once
// The same-account receive driver: a certificate key-exchange hello of one
// of the user's own devices (or a friend's) is checked (session id, replay,
// trust lane, friend device list, revocation, named tier), answered by the
// responder, and the keyed session is handed to the receive engine; the
// rotation-heal lane may only run the seed-epoch heal.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "services/nearby/same_account/kex_responder.hpp"
#include "services/sessions/recv_engine/engine.hpp"

namespace pn::control {
class MirrorEngine;
}

namespace pn::nearby::same_account {

inline constexpr std::chrono::seconds kSeedEpochWait{10};

class SameAccountHost : public sessions::recv_engine::EngineHost {
 public:
  virtual Result<same_account_kex::LocalHelloIdentity> identity() = 0;
  virtual Result<sessions::lifecycle::NearbyReceiverContext> running_context() = 0;
  virtual std::optional<same_account_kex::TrustLane> resolve_lane(const control::SessionHello& hello,
                                                                  const std::string& device) = 0;
  virtual bool friend_device_allowed(const std::string& friend_account, const std::string& device) = 0;
  virtual bool revoked(const std::string& device) = 0;
  // `pending`: the certificate of a sibling admitted pending the chain.
  virtual boost::asio::awaitable<Status> seed_epoch(ControlTransportHandle sealed, std::string peer_device_id,
                                                    control::SeedEpoch message,
                                                    std::optional<SignedCertBody> pending) = 0;
  virtual void note_device_account(const std::string& device, const std::optional<std::string>& friend_account) = 0;
  virtual std::optional<std::string> own_account_id() = 0;
  // The session's mirror becomes the peer's mirror with the core.
  virtual void record_peer_mirror(const std::string& peer_device_id,
                                  const std::shared_ptr<control::MirrorEngine>& mirror) = 0;
};

struct SameAccountReceive {
  ControlTransportHandle transport;  // unsealed
  std::string device;                // the sender's device id text
  control::SessionHello hello;
};

boost::asio::awaitable<Status> run_recv_driver(SameAccountHost& host, SameAccountReceive input);

}  // namespace pn::nearby::same_account
