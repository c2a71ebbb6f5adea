// A scripted receive through the receive sink and history into a directory:
// the transfer_history.json it leaves is the golden file of the black-box
// tests (every status form, nulls present), and the listener calls are
// printed one JSON line each.
#include <fstream>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "platform/clock/clock.hpp"
#include "platform/posix/file_storage.hpp"
#include "ports/incoming_session_listener.hpp"
#include "services/sessions/receiver/receive_history.hpp"
#include "services/sessions/receiver/receive_sink.hpp"

namespace {

using nlohmann::ordered_json;
namespace ss = pn::sessions;

class PrintingListener final : public pn::IncomingSessionListener {
 public:
  void on_session_started(pn::IncomingSessionInfo s, std::vector<pn::FileMeta> files,
                          pn::CommittedOffsets) override {
    print({{"event", "session"}, {"sessionId", s.session_id}, {"sender", s.sender_device_id},
           {"name", s.sender_name}, {"files", files.size()}});
  }
  void on_progress(pn::TransferProgress p) override {
    print({{"event", "progress"}, {"fileId", p.file_id}, {"committed_offset", p.committed_offset},
           {"total_size", p.total_size}, {"bytesPerSec", p.bytes_per_sec}});
  }
  void on_file_saved(std::string, std::string file_id, std::filesystem::path) override {
    print({{"event", "completed"}, {"fileId", file_id}});
  }
  // A file the receive could not keep fails the session's report with its reason.
  void on_session_failed(std::string session_id, pn::PnError e) override {
    print({{"event", "failed"}, {"sessionId", session_id}, {"reason", e.message()}});
  }
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, pn::GuidedStep) override {}
  void on_transfer_cancelled(std::string, bool) override {}

 private:
  static void print(const ordered_json& j) { fmt::print("{}\n", j.dump()); }
};

std::array<std::uint8_t, 16> id16(std::uint8_t b) {
  std::array<std::uint8_t, 16> a{};
  a.fill(b);
  return a;
}

struct Demo {
  std::filesystem::path dir;
  std::shared_ptr<pn::ManualClock> clock = std::make_shared<pn::ManualClock>(1'765'000'000'000);
  std::shared_ptr<pn::platform::posix::FileStorage> host;
  std::shared_ptr<pn::TransferHistoryStore> store = std::make_shared<pn::TransferHistoryStore>();
  std::shared_ptr<pn::IncomingSessionListener> listener = std::make_shared<PrintingListener>();

  struct File {
    std::uint8_t id;
    std::string name;
    std::string content;  // what the partial file holds
    bool is_text = false;
  };

  pn::NearbyFileDesc desc(const File& f) {
    pn::NearbyFileDesc d;
    d.file_id = id16(f.id);
    d.file_name = f.name;
    d.size = f.content.size();
    d.is_text = f.is_text;
    return d;
  }

  std::filesystem::path partial(const File& f, bool create) {
    auto p = dir / "partial" / fmt::format("{:02x}.part", f.id);
    if (create) std::ofstream(p, std::ios::binary) << f.content;
    return p;
  }

  std::unique_ptr<ss::ReceiveSink> open(std::uint8_t session, std::optional<std::string> account,
                                        std::optional<std::string> name, const std::vector<File>& files,
                                        std::shared_ptr<ss::ReceiveHistory>& history) {
    auto record = std::make_shared<ss::ReceiveSessionRecord>();
    record->download_dir = dir / "downloads";
    record->peer_device_id = std::string(64, static_cast<char>('a' + session % 6));
    record->listener = listener;
    record->handler = host;
    record->session_id = id16(session);
    ss::ReceiveHistoryDeps deps{store, host, dir / "transfer_history.json", clock, nullptr, nullptr};
    history = std::make_shared<ss::ReceiveHistory>(deps, record->session_id, record->peer_device_id, std::move(account),
                                                   std::move(name), pn::PathClass::LanDirect);
    auto sink = std::make_unique<ss::ReceiveSink>(std::nullopt, record, history, nullptr, clock);
    std::vector<pn::NearbyFileDesc> descs;
    for (const auto& f : files) descs.push_back(desc(f));
    sink->handle(ss::sink_event::FilesOffered{record->session_id, descs});
    return sink;
  }

  void complete(ss::ReceiveSink& sink, const File& f, bool partial_exists = true) {
    sink.handle(ss::sink_event::FileCompleted{id16(f.id), f.name, partial(f, partial_exists)});
  }
};

}  // namespace

PNCTL_COMMAND(cmd_recv_history_demo, "recv-history-demo",
              "<dir> : scripted receives into <dir>/downloads and <dir>/transfer_history.json") {
  if (args.size() != 1) return pnctl::usage_error("recv-history-demo takes a directory");
  Demo d;
  d.dir = args[0];
  std::filesystem::create_directories(d.dir / "partial");
  std::filesystem::create_directories(d.dir / "downloads");
  d.host = std::make_shared<pn::platform::posix::FileStorage>(d.dir);
  using F = Demo::File;
  std::shared_ptr<ss::ReceiveHistory> h;
  const std::string account(64, 'b');

  {  // completed: a text item and a photo, the photo's name already taken
    std::ofstream(d.dir / "downloads" / "photo.jpg") << "mine";
    F note{0x01, "notes.txt", "hello from alice\n", true};
    F photo{0x02, "DCIM\\photo.jpg", "jpeg!"};
    auto sink = d.open(0x11, account, "Alice's laptop", {note, photo}, h);
    sink->handle(ss::sink_event::Progress{id16(0x11), id16(0x02), "", {5, 25, 1, 4'194'304}});
    d.clock->advance(std::chrono::seconds(3));
    d.complete(*sink, note);
    d.complete(*sink, photo);
  }
  d.clock->advance(std::chrono::seconds(60));
  {  // failed: one saved, one that cannot be written
    F report{0x03, "report.pdf", "%PDF"};
    F scan{0x04, "scan.png", "png"};
    auto sink = d.open(0x22, account, "Bob", {report, scan}, h);
    d.complete(*sink, report);
    d.complete(*sink, scan, /*partial_exists=*/false);
  }
  d.clock->advance(std::chrono::seconds(60));
  {  // cancelled by the peer after a failure: the failure is not kept
    F a{0x05, "a.bin", "a"};
    F b{0x06, "..", "b"};
    auto sink = d.open(0x33, std::nullopt, "Carol", {a, b}, h);
    d.complete(*sink, b);
    h->set_cancelled(pn::EndedBy::Peer);
  }
  d.clock->advance(std::chrono::seconds(60));
  {  // cancelled here before anything arrived
    F a{0x07, "video.mp4", "mp4"};
    auto sink = d.open(0x44, std::nullopt, std::nullopt, {a}, h);
    h->set_cancelled(pn::EndedBy::Local);
  }
  d.clock->advance(std::chrono::seconds(60));
  {  // the sender went away after one of three files
    F a{0x08, "one.txt", "1"};
    F b{0x09, "two.txt", "2"};
    F c{0x0a, "three.txt", "3"};
    auto sink = d.open(0x55, std::nullopt, "", {a, b, c}, h);
    d.complete(*sink, a);
  }
  d.clock->advance(std::chrono::seconds(60));
  {  // the two declined forms, as the offer side writes them
    for (auto by : {pn::EndedBy::Peer, pn::EndedBy::Local}) {
      pn::TransferHistoryRecord r;
      r.id = fmt::format("{:032x}", by == pn::EndedBy::Peer ? 0x66 : 0x77);
      r.peer_device_id = std::string(64, 'f');
      r.direction = pn::TransferDirection::Send;
      r.files.push_back({"offer.zip", 10, 0, std::nullopt});
      r.total_bytes = 10;
      r.status = {pn::TransferStatus::Kind::Declined, by};
      r.started_at = d.clock->unix_now_ms() / 1000 - 5;
      r.ended_at = d.clock->unix_now_ms() / 1000;
      r.failure_code = 0x0301;
      r.path_class = pn::PathClass::Mailbox;
      r.seen_at = r.ended_at;
      bool changed = false;
      auto w = d.store->change_and_write(*d.host, d.dir / "transfer_history.json",
                                         [&](auto& records) {
                                           pn::transfer_history::upsert(records, r);
                                           return true;
                                         },
                                         changed);
      if (!w) {
        fmt::print(stderr, "{}\n", w.error().display());
        return 1;
      }
    }
  }
  return 0;
}
