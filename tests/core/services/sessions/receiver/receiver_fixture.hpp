/*
 * Gives receive tests a ready-made session: a listener that turns callbacks into strings, ids made
 * of one repeated byte, and a fixture tying record, history and storage to a temporary directory.
 * The fixture fills the record first, since the history is built from its ids. Sinks made from it
 * share that record, history and clock, and a test reads the outcome from the listener or the
 * history file.
 */
#pragma once
// A receive session over a temporary directory: the record, its history
// and sink, a listener that records every call, and partial files to
// complete.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "domain/crypto/encoding.hpp"
#include "platform/clock/clock.hpp"
#include "platform/posix/file_storage.hpp"
#include "services/sessions/receiver/receive_history.hpp"
#include "services/sessions/receiver/receive_sink.hpp"
#include "support/temp_dir.hpp"

namespace pn::test {

class RecordingReceiveListener final : public IncomingSessionListener {
 public:
  // The fields depend on what: a session puts the sender's name in file and the file count in
  // detail, while progress puts the rate in detail, completed the path and failed the message.
  struct Call {
    std::string what;
    std::string file;
    std::string detail;
  };
  void on_session_started(IncomingSessionInfo s, std::vector<FileMeta> files, CommittedOffsets) override {
    calls.push_back({"session", s.sender_name, std::to_string(files.size())});
  }
  void on_progress(TransferProgress p) override {
    calls.push_back({"progress", p.file_id, std::to_string(p.bytes_per_sec)});
    progress.push_back(p);
  }
  void on_file_saved(std::string, std::string file_id, std::filesystem::path path) override {
    calls.push_back({"completed", file_id, path.string()});
  }
  // The empty callbacks leave no entry, so a missing call in the list proves nothing about them.
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, GuidedStep) override {}
  void on_session_failed(std::string, PnError e) override { calls.push_back({"failed", "", e.message()}); }
  void on_transfer_cancelled(std::string, bool) override {}
  std::vector<Call> calls;
  std::vector<TransferProgress> progress;
};

inline std::array<std::uint8_t, 16> id16(std::uint8_t b) {
  std::array<std::uint8_t, 16> a{};
  a.fill(b);
  return a;
}
// For 1 this is "01" sixteen times, 32 digits, the form used for file keys and partial names.
inline std::string hex16(std::uint8_t b) { return encoding::to_hex(id16(b)); }

struct ReceiverFixture {
  // Declared first, so it exists before host takes its path and is destroyed after the members
  // below.
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'765'000'000'000);
  std::shared_ptr<platform::posix::FileStorage> host = std::make_shared<platform::posix::FileStorage>(dir.path());
  std::shared_ptr<TransferHistoryStore> store = std::make_shared<TransferHistoryStore>();
  std::shared_ptr<RecordingReceiveListener> listener = std::make_shared<RecordingReceiveListener>();
  std::shared_ptr<sessions::ReceiveSessionRecord> record = std::make_shared<sessions::ReceiveSessionRecord>();
  std::shared_ptr<sessions::ReceiveHistory> history;

  ReceiverFixture() {
    std::filesystem::create_directories(dir / "downloads");
    std::filesystem::create_directories(dir / "partial");
    record->download_dir = dir / "downloads";
    record->peer_device_id = std::string(64, 'a');
    record->listener = listener;
    record->handler = host;
    record->session_id = id16(0x11);
    history = std::make_shared<sessions::ReceiveHistory>(
        sessions::ReceiveHistoryDeps{store, host, dir / "transfer_history.json", clock, nullptr, nullptr},
        record->session_id, record->peer_device_id, std::string(64, 'b'), "Alice", PathClass::LanDirect);
  }

  std::unique_ptr<sessions::ReceiveSink> sink(std::shared_ptr<sessions::SinkInterceptor> interceptor = nullptr) {
    return std::make_unique<sessions::ReceiveSink>(std::nullopt, record, history, std::move(interceptor), clock);
  }

  static NearbyFileDesc file(std::uint8_t id, std::string name, std::uint64_t size, bool text = false) {
    NearbyFileDesc d;
    d.file_id = id16(id);
    d.file_name = std::move(name);
    d.size = size;
    d.is_text = text;
    return d;
  }

  std::filesystem::path partial(std::uint8_t id, const std::string& content) {
    auto p = dir / "partial" / (hex16(id) + ".part");
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned. A second call with the same id replaces the file.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  std::string history_file() {
    // A file that was never written reads as an empty string.
    std::ifstream in(dir / "transfer_history.json");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

}  // namespace pn::test
