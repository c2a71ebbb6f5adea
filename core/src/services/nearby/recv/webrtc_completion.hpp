#pragma once
// The completion loop of a WebRTC receive: while the data channel feeds the
// session's engine, it finalizes every offered file whose blocks are all
// committed, moves it into the download directory and tells the sender and
// the listener; it answers the sender's probes, progress queries, cancels
// and a new offer of the session's data channel (the sender's last one
// dropped: the files go on from their committed blocks over the new one),
// and gives up when nothing moved for a whole budget.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "ports/incoming_session_listener.hpp"
#include "ports/storage_backend.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/nearby/recv/webrtc_handlers.hpp"
#include "services/sessions/session_types/receive_session_record.hpp"
#include "transfer/inband_engine.hpp"

namespace pn::nearby::recv::webrtc::completion {

inline constexpr std::chrono::seconds kBudget{120};
inline constexpr std::chrono::milliseconds kRoundLimit{50};

struct CompletionInputs {
  std::chrono::milliseconds budget{kBudget};
  ControlTransportHandle transport;
  std::shared_ptr<IncomingSessionListener> listener;
  std::shared_ptr<handlers::WebrtcRecvShared> shared;
  std::shared_ptr<transfer::InbandEngine> engine;
  // The download store: where finished files go, through these operations.
  std::shared_ptr<StorageBackend> host;
  std::filesystem::path download_dir;
  crypto::SecretKey32 session_key;
  // Its local cancel flag is watched.
  std::shared_ptr<sessions::ReceiveSessionRecord> record;
  // Ends the quick share a peer's "end-quick-share" cancel names.
  std::function<void()> end_quick_share;
  // Answers the sender's offer of a new data channel for this session (its
  // last one dropped); the lines the answering read that were not its own
  // come back.
  std::function<boost::asio::awaitable<std::vector<ControlMessage>>(control::WebrtcOffer)> reoffer;
  // Lines read off the wire before the loop began, handled first.
  std::vector<ControlMessage> unread;
  std::shared_ptr<Clock> clock;
};

// True when the receive finished (every file reached its end, it was
// rejected or cancelled, or the wire closed on a settled receive).
boost::asio::awaitable<Result<bool>> run_completion(CompletionInputs inputs);

}  // namespace pn::nearby::recv::webrtc::completion
