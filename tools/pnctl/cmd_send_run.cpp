// Sends files to a paired nearby device: opens the send session (anchor
// ladder, send path, hello), runs the transfer and prints one JSON line per
// event, then the outcome.
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "hex_args.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/files/file_meta.hpp"
#include "ports/transfer_event_listener.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/sessions/outbound/parked_resume.hpp"
#include "services/sessions/sender/session.hpp"

namespace {

std::mutex send_print_lock;

void send_emit(const nlohmann::ordered_json& line) {
  std::lock_guard l(send_print_lock);
  fmt::print("{}\n", line.dump());
  std::fflush(stdout);
}

class SendPrinter final : public pn::TransferEventListener {
 public:
  void on_progress(pn::TransferProgress p) override {
    send_emit({{"event", "progress"}, {"file_id", p.file_id}, {"committed", p.committed_offset}});
  }
  void on_path_dropped(std::string, std::string fid) override { send_emit({{"event", "path_dropped"}, {"file_id", fid}}); }
  void on_path_restored(std::string, std::string fid, std::uint64_t at) override {
    send_emit({{"event", "path_restored"}, {"file_id", fid}, {"offset", at}});
  }
  void on_bytes_sent(std::string, std::string, std::uint64_t) override {}
  void on_file_completed(std::string, std::string fid) override { send_emit({{"event", "file_completed"}, {"file_id", fid}}); }
  void on_session_failed(std::string sid, pn::PnError e) override {
    send_emit({{"event", "session_failed"}, {"session_id", sid}, {"error", e.display()}});
  }
  void on_transfer_blocked(std::string, std::string reason, bool by_peer) override {
    send_emit({{"event", "blocked"}, {"reason", reason}, {"by_peer", by_peer}});
  }
  void on_transfer_resumed(std::string, std::uint64_t offset) override {
    send_emit({{"event", "resumed"}, {"offset", offset}});
  }
  void on_guided_step(std::string sid, pn::GuidedStep) override { send_emit({{"event", "guided_step"}, {"session_id", sid}}); }
  void on_transfer_cancelled(std::string, bool by_peer) override { send_emit({{"event", "cancelled"}, {"by_peer", by_peer}}); }
};

}  // namespace

PNCTL_COMMAND(cmd_send_run, "send-run",
              "<data-dir> <peer-device-id> <peer-ip:control-port> <file>... : send files to a paired nearby device "
              "or a device of this account over the LAN and print the session's events") {
  if (args.size() < 4) return pnctl::usage_error("send-run takes <data-dir> <peer> <ip:port> <file>...");
  const std::string peer = args[1];
  const auto colon = args[2].rfind(':');
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(args[2].substr(0, colon == std::string::npos ? 0 : colon), ec);
  if (ec || colon == std::string::npos) return pnctl::usage_error("bad address {}", args[2]);
  auto port = pnctl::int_arg<std::uint16_t>(args[2].substr(colon + 1));
  if (!port) return pnctl::usage_error("bad port in {}", args[2]);

  std::vector<pn::sessions::OutgoingFile> manifest;
  std::vector<pn::control::NearbyFileDesc> descs;
  for (std::size_t i = 3; i < args.size(); ++i) {
    auto meta = pn::file_meta::describe_file(args[i], 0, pn::crypto::os_random(), pn::file_meta::EmptyFile::Describe);
    if (!meta) {
      fmt::print(stderr, "pnctl: send-run: {}: {}\n", args[i], meta.error().display());
      return 1;
    }
    descs.push_back(pn::outbound::wire_desc(*meta));
    manifest.push_back({*meta, false, args[i]});
  }

  pn::OpenOptions o;
  o.data_dir = args[0];
  auto s = pn::CoreSession::open(std::move(o));
  if (!s) {
    fmt::print(stderr, "pnctl: send-run: {}\n", s.error().display());
    return 1;
  }
  (*s)->pairing->record_peer_addr(peer, boost::asio::ip::tcp::endpoint(ip, *port), std::nullopt);
  auto listener = std::make_shared<SendPrinter>();
  auto handle = (*s)->open_nearby_send_session(peer, std::move(descs), listener);
  if (!handle) {
    send_emit({{"event", "open_failed"}, {"error", handle.error().display()}});
    return 1;
  }
  send_emit({{"event", "opened"}, {"session_id", (*handle)->session_id()}});
  pn::Status done = (*s)->run_send_session(**handle, std::move(manifest));
  if (!done) {
    send_emit({{"event", "failed"}, {"error", done.error().display()}});
    return 1;
  }
  send_emit({{"event", "completed"}, {"session_id", (*handle)->session_id()}});
  return 0;
}
