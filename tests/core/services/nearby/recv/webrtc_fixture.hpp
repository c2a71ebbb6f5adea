#pragma once
// A receiver whose WebRTC answering service is played in process: the
// answer takes the primed control wire and the session's request handler,
// and the test plays the sender's side of the data channel by calling the
// handler with real prepare bodies and sealed block frames. Requests land
// in the LAN data plane's real upload registry through the receiver's
// data-path handler, in virtual time.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/merkle.hpp"
#include "platform/posix/file_storage.hpp"
#include "services/nearby/recv/webrtc_answering.hpp"
#include "services/sessions/receiver/receiver_state.hpp"
#include "services/sessions/receiver/upload_data_path.hpp"
#include "support/control_pipe.hpp"
#include "support/sealed_frames.hpp"
#include "support/temp_dir.hpp"
#include "transfer/upload_registry.hpp"
#include "core/services/sessions/receiver/loop_driver.hpp"

namespace pn::test {

namespace asio = boost::asio;

// Counts closes rather than flagging them, so a test can tell one close from two.
class TestConnection final : public nearby::recv::webrtc::PeerConnection {
 public:
  asio::awaitable<void> close() override {
    ++closed;
    co_return;
  }
  int closed = 0;
};

// Keeps what each answer was given, in order of arrival, so the last handler belongs to the latest
// channel. The lists need not be equally long, since an attempt can stop partway.
class TestAnswering final : public nearby::recv::webrtc::WebrtcAnsweringService {
 public:
  asio::awaitable<Result<std::shared_ptr<nearby::recv::webrtc::PeerConnection>>> answer(
      ControlTransportHandle transport, std::array<std::uint8_t, 16> session_id,
      std::shared_ptr<nearby::recv::webrtc::ChannelRequestHandler> handler) override {
    // The primed wire hands out the offer first.
    auto receiving = recv_boxed(transport);
    // A failed receive returns before anything is noted, so such an attempt leaves all the lists
    // as they were.
    auto first = co_await std::move(receiving);
    if (!first) co_return fail(first.error());
    // A first message of another kind is passed over without an error, so offers can be shorter
    // than sessions and handlers.
    if (const auto* o = first->get_if<control::WebrtcOffer>()) offers.push_back(o->sdp);
    sessions.push_back(session_id);
    handlers.push_back(std::move(handler));
    // Checked after the handler is stored. With the flag set, a first attempt leaves one handler
    // and no connection, and the handler can still be called.
    if (fail_answers) co_return fail(ErrorKind::Transport, "signalling server unreachable");
    auto c = std::make_shared<TestConnection>();
    connections.push_back(c);
    co_return c;
  }
  bool fail_answers = false;
  std::vector<std::string> offers;
  std::vector<std::array<std::uint8_t, 16>> sessions;
  std::vector<std::shared_ptr<nearby::recv::webrtc::ChannelRequestHandler>> handlers;
  std::vector<std::shared_ptr<TestConnection>> connections;
};

// One object takes both interfaces, so consent, start, save and end events fall into a single list
// whose order can be checked across them.
class WebrtcListener final : public IncomingSessionListener, public IncomingNearbyListener {
 public:
  void on_session_started(IncomingSessionInfo info, std::vector<FileMeta> files, CommittedOffsets offsets) override {
    // Two files with one committed offset from a sender called Ann give "started Ann 2 1".
    calls.push_back("started " + info.sender_name + " " + std::to_string(files.size()) + " " +
                    std::to_string(offsets.size()));
  }
  void on_progress(TransferProgress) override {}
  void on_file_saved(std::string, std::string file_id, std::filesystem::path path) override {
    calls.push_back("saved " + file_id);
    // Saving the same id again replaces its path here but adds another entry to calls, so a
    // duplicate save shows in the count and not in the map.
    saved[file_id] = path;
  }
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, GuidedStep) override {}
  void on_session_failed(std::string, PnError e) override { calls.push_back("failed " + e.message()); }
  void on_transfer_cancelled(std::string, bool by_peer) override {
    calls.push_back(std::string("cancelled ") + (by_peer ? "peer" : "local"));
  }
  void on_incoming_session(IncomingNearbySession, std::vector<FileMeta> files, CommittedOffsets) override {
    calls.push_back("consent " + std::to_string(files.size()));
  }
  void on_quick_share_incoming(IncomingNearbySession, std::vector<FileMeta>) override {}

  // Matches by prefix: "cancelled" counts both the peer and the local kind, while "saved 1" would
  // also count "saved 10". An empty prefix counts every call.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& c : calls)
      if (c.starts_with(prefix)) ++n;
    return n;
  }
  std::vector<std::string> calls;
  std::map<std::string, std::filesystem::path> saved;
};

// Members are built in the order declared and destroyed in reverse. ctx comes first so that it
// outlives the pipe ends made on its executor, and dir comes before the host that takes its path.
struct WebrtcReceiver {
  static constexpr std::string_view kSid = "00112233445566778899aabbccddeeff";

  asio::io_context ctx;
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'765'000'000'000);
  std::shared_ptr<platform::posix::FileStorage> host = std::make_shared<platform::posix::FileStorage>(dir.path());
  std::shared_ptr<TransferHistoryStore> store = std::make_shared<TransferHistoryStore>();
  std::shared_ptr<transports::lan::UploadRegistry> registry;
  std::shared_ptr<sessions::UploadDataPath> data;
  std::shared_ptr<TestAnswering> answering = std::make_shared<TestAnswering>();
  std::shared_ptr<WebrtcListener> listener = std::make_shared<WebrtcListener>();
  std::shared_ptr<sessions::NearbyReceiver> rx = std::make_shared<sessions::NearbyReceiver>();
  std::shared_ptr<ControlPipeEnd> sender_wire, receiver_wire;
  // The binary form of kSid. The key is registered under these bytes while prepare() sends the
  // text, so both must come from the same constant.
  std::array<std::uint8_t, 16> sid = *encoding::from_hex_array<16>(kSid);
  crypto::SecretKey32 key;
  std::string pub = encoding::base64url_encode(std::array<std::uint8_t, 32>{7});

  WebrtcReceiver() {
    std::filesystem::create_directories(dir / "downloads");
    registry = std::make_shared<transports::lan::UploadRegistry>(dir / "downloads", crypto::SecretKey32{}, clock,
                                                                  transports::lan::DataPlaneLimits{});
    data = std::make_shared<sessions::UploadDataPath>(registry, *registry);
    // Set before the key is registered below. source() later copies this same member, so changing
    // it after construction would part the sender's key from the registered one.
    key.span()[0] = 0x42;
    data->register_session_key(sid, key);
    rx->clock = clock;
    rx->history = std::make_shared<sessions::ReceiveHistoryDeps>(
        sessions::ReceiveHistoryDeps{store, host, dir / "transfer_history.json", clock, nullptr, nullptr});
    // The data path and the in-band delegate are the same object, so both routes reach one
    // registry and the session key registered above.
    rx->data_path = data;
    rx->inband_delegate = data;
    rx->webrtc = answering;
    rx->consents = std::make_shared<sessions::ConsentRegistry>();
    rx->session_listener = listener;
    rx->incoming_listener = listener;
    rx->file_host = host;
    rx->download_dir = dir / "downloads";
    std::tie(sender_wire, receiver_wire) = make_control_pipe(ctx.get_executor());
  }

  // A file of this session, sealed as the sender seals it.
  SealedSource source(std::size_t size, std::uint32_t block_size, std::uint8_t seed) const {
    // The helper fills in a session and key of its own. Both are replaced before the caller can
    // ask for frames, so the frames belong to the session registered in the constructor.
    auto s = sealed_source(size, block_size, seed);
    s.session = sid;
    s.key = key;
    return s;
  }

  void drive(const std::function<bool()>& done, int steps = 400) {
    drive_until(ctx, *clock, done, std::chrono::milliseconds(50), steps);
  }
  // The condition never holds, so the limit of 8 steps ends the drive. It suits checks that
  // nothing further happens, where there is no event to wait for.
  void settle() { drive([] { return false; }, 8); }

  // The latest channel's.
  std::shared_ptr<nearby::recv::webrtc::ChannelRequestHandler> handler() { return answering->handlers.back(); }

  // The sender's requests, each run as its own task.
  std::shared_ptr<std::optional<transfer::PrepareAnswer>> prepare(std::vector<transfer::FileDesc> files) {
    // Shared by the caller and the task, so either may let go first. An empty optional means the
    // request has not finished; once filled, the answer inside tells acceptance from refusal.
    auto out = std::make_shared<std::optional<transfer::PrepareAnswer>>();
    // handler() is read now, not when the task runs, so the request stays with this channel even
    // if a newer one is answered first. At least one answer must have stored a handler already.
    asio::co_spawn(
        ctx,
        [h = handler(), body = transfer::PrepareUploadBody{std::string(kSid), pub, std::move(files)},
         out]() -> asio::awaitable<void> {
          auto op = h->prepare(body);
          *out = co_await std::move(op);
        },
        asio::detached);
    return out;
  }
  std::shared_ptr<std::optional<transfer::Answer>> upload(const SealedSource& s, const std::string& token,
                                                          std::size_t first, std::size_t stop) {
    auto out = std::make_shared<std::optional<transfer::Answer>>();
    // The offset counts sealed wire bytes, not plain file bytes, so the earlier frames are
    // produced just to be measured. If frames 0 and 1 seal to 2000 bytes together, an upload with
    // first = 2 starts at 2000.
    const std::uint64_t offset = first == 0 ? 0 : s.frames(0, first).size();
    asio::co_spawn(
        ctx,
        [h = handler(), frames = s.frames(first, stop), id = s.file_id, token, offset,
         out]() -> asio::awaitable<void> {
          // Named first: a braced temporary inside co_await is destroyed
          // twice by this compiler.
          transfer::UploadRequest request{id, offset, token, frames};
          auto op = h->upload(std::move(request));
          *out = co_await std::move(op);
        },
        asio::detached);
    return out;
  }
  // Only queues the write; the message leaves once ctx is driven.
  void send(ControlMessage m) { asio::co_spawn(ctx, send_boxed(sender_wire, std::move(m)), asio::detached); }
  std::vector<ControlMessage> sent_to_sender() {
    std::vector<ControlMessage> out;
    // Rebuilt from the pipe's sent lines on each call, in their order. Every line must decode, as
    // the result is dereferenced unchecked.
    for (const auto& l : receiver_wire->sent_lines()) out.push_back(*ControlMessage::decode_line(l));
    return out;
  }
  // Returns a copy, so later changes to the store do not reach a list the test already took.
  std::vector<TransferHistoryRecord> records() { return *store->records.lock(); }
};

}  // namespace pn::test
