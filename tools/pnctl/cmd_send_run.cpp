// Sends files to a paired nearby device: opens the send session (anchor
// ladder, send path, hello), runs the transfer and prints one JSON line per
// event, then the outcome.
#include <cctype>
#include <cstdio>
#include <optional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "hex_args.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/files/file_meta.hpp"
#include "ports/transfer_event_listener.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/sessions/outbound/kinds.hpp"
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

// "Lan,Server" and the like: the rung names as the ladder logs them, in any
// letter case.
std::optional<std::vector<pn::outbound::Rung>> parse_rungs(const std::string& text) {
  using pn::outbound::Rung;
  std::vector<Rung> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool known = false;
    for (Rung r : {Rung::Ble, Rung::Lan, Rung::Server, Rung::FriendServer}) {
      std::string want(pn::outbound::rung_name(r));
      for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == want) {
        out.push_back(r);
        known = true;
      }
    }
    if (!known) return std::nullopt;
    start = end + 1;
  }
  return out;
}

}  // namespace

PNCTL_COMMAND(cmd_send_run, "send-run",
              "<data-dir> <peer-device-id> <peer-ip:control-port> [--rungs Lan,Server,...] <file>... : send files to "
              "a paired nearby device or a device of this account over the LAN and print the session's events; "
              "--rungs gives the anchor ladder's rungs in place of the dial order") {
  std::optional<std::vector<pn::outbound::Rung>> rungs;
  std::vector<std::string> rest(args.begin(), args.end());
  if (rest.size() > 3 && rest[3] == "--rungs") {
    if (rest.size() < 5) return pnctl::usage_error("--rungs needs a value");
    rungs = parse_rungs(rest[4]);
    if (!rungs) return pnctl::usage_error("--rungs takes a comma-separated list of Ble, Lan, Server, FriendServer");
    rest.erase(rest.begin() + 3, rest.begin() + 5);
    args = rest;
  }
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
  send_emit({{"event", "described"}, {"files", manifest.size()}});

  pn::OpenOptions o;
  o.data_dir = args[0];
  auto s = pn::CoreSession::open(std::move(o));
  if (!s) {
    fmt::print(stderr, "pnctl: send-run: {}\n", s.error().display());
    return 1;
  }
  (*s)->pairing->record_peer_addr(peer, boost::asio::ip::tcp::endpoint(ip, *port), std::nullopt);
  auto listener = std::make_shared<SendPrinter>();
  auto opening = (*s)->open_nearby_send_session(peer, std::move(descs), listener, std::move(rungs));
  auto handle = (*s)->runtime().block_on(std::move(opening));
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
