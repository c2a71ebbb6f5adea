#pragma once
// The request handlers of a WebRTC receive session: every data-channel
// request goes through the session's InbandEngine; a prepare is checked
// first, registers the files it offers with the session's shared state,
// and either asks the user once for the whole session (gated) or announces
// the session to the listener once (ungated).

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "platform/clock/clock.hpp"
#include "ports/incoming_nearby_listener.hpp"
#include "ports/incoming_session_listener.hpp"
#include "services/nearby/recv/webrtc_answering.hpp"
#include "services/sessions/receiver/consent.hpp"
#include "services/sessions/receiver/receive_history.hpp"
#include "transfer/inband_engine.hpp"

namespace pn::nearby::recv::webrtc::handlers {

inline constexpr std::string_view kRejectedByReceiver = "nearby session rejected by receiver";

// Shared by the request handler (writer) and the completion loop (reader).
struct WebrtcRecvShared {
  // File id (lowercase hex) -> (offered name, number of block hashes).
  Mutex<std::map<std::string, std::pair<std::string, std::uint64_t>>> files{"webrtc recv files lock"};
  // Every file offered so far, as the history lists them; taken after the
  // files lock.
  Mutex<std::vector<NearbyFileDesc>> offered{"webrtc recv offered lock"};
  std::shared_ptr<sessions::ReceiveHistory> history;
  std::atomic<bool> rejected{false};
};

struct OfferedFile {
  std::string file_id;
  std::string file_name;
  std::uint64_t block_count = 0;
  friend bool operator==(const OfferedFile&, const OfferedFile&) = default;
};

// Under the files lock, into the history (every file offered so far) and
// the files map; an id offered again replaces its entry.
void register_offered_files(WebrtcRecvShared& shared, const std::vector<NearbyFileDesc>& files);
std::vector<OfferedFile> snapshot_files(WebrtcRecvShared& shared);

// A data channel straight onto an engine: every request as the engine
// answers it (the engine's calls run in the runtime's blocking section).
class EngineChannel : public ChannelRequestHandler {
 public:
  explicit EngineChannel(std::shared_ptr<transfer::InbandEngine> engine) : engine_(std::move(engine)) {}

  boost::asio::awaitable<transfer::PrepareAnswer> prepare(transfer::PrepareUploadBody body) override;
  boost::asio::awaitable<transfer::Answer> upload(transfer::UploadRequest request) override;
  boost::asio::awaitable<std::uint64_t> pass_through_pair(std::uint64_t first, std::uint64_t second) override;
  boost::asio::awaitable<transfer::Answer> stream_begin(transfer::StreamBeginRequest request) override;
  boost::asio::awaitable<std::uint64_t> pass_through_one(std::uint64_t arg) override;
  std::optional<transfer::BlockProgress> stream_point(const FileId16& file_id) override {
    return engine_->file_progress(file_id);
  }

 protected:
  transfer::PrepareAnswer engine_prepare(const transfer::PrepareUploadBody& body);
  const std::shared_ptr<transfer::InbandEngine> engine_;
};

// What the gated handler asks the user with.
struct ConsentGate {
  IncomingNearbySession session;
  std::string peer_device_id;
  bool quick_share = false;
  std::shared_ptr<sessions::ConsentRegistry> registry;
  std::shared_ptr<IncomingNearbyListener> listener;
  std::shared_ptr<sm::PeerTransferTable> table;
  crypto::SecretKey32 session_key;
  std::shared_ptr<Clock> clock;
};

struct HandlerCommon {
  IncomingNearbySession session;
  std::array<std::uint8_t, 16> session_id{};
  std::shared_ptr<transfer::InbandEngine> engine;
  std::shared_ptr<WebrtcRecvShared> shared;
};

enum class ConsentState : std::uint8_t { Undecided, Accepted, Rejected };

// The consent is asked at the first prepare; later prepares wait for it and
// follow the answer. `executor` runs the consent lock.
std::shared_ptr<ChannelRequestHandler> make_gated_handler(HandlerCommon common, ConsentGate gate,
                                                          boost::asio::any_io_executor executor);
// The first prepare announces the session through `listener`.
std::shared_ptr<ChannelRequestHandler> make_ungated_handler(HandlerCommon common,
                                                            std::shared_ptr<IncomingSessionListener> listener);

}  // namespace pn::nearby::recv::webrtc::handlers
