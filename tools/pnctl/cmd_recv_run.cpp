// Runs the nearby receiver of a core session until stdin closes: one JSON
// line with the bound ports first, then one line per receive event.
#include <cstdio>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "hex_args.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/nearby.hpp"

namespace {

std::mutex recv_print_lock;

void emit(const nlohmann::ordered_json& line) {
  std::lock_guard l(recv_print_lock);
  fmt::print("{}\n", line.dump());
  std::fflush(stdout);
}

class PrintingListener final : public pn::IncomingSessionListener {
 public:
  void on_session_started(pn::IncomingSessionInfo info, std::vector<pn::FileMeta> files,
                          pn::CommittedOffsets) override {
    emit({{"event", "session_started"}, {"session_id", info.session_id}, {"files", files.size()}});
  }
  void on_progress(pn::TransferProgress p) override {
    emit({{"event", "progress"}, {"session_id", p.session_id}, {"file_id", p.file_id},
          {"committed", p.committed_offset}});
  }
  void on_file_saved(std::string sid, std::string fid, std::filesystem::path path) override {
    emit({{"event", "file_saved"}, {"session_id", sid}, {"file_id", fid}, {"path", path.string()}});
  }
  void on_transfer_blocked(std::string sid, std::string reason, bool by_peer) override {
    emit({{"event", "blocked"}, {"session_id", sid}, {"reason", reason}, {"by_peer", by_peer}});
  }
  void on_transfer_resumed(std::string sid, std::uint64_t offset) override {
    emit({{"event", "resumed"}, {"session_id", sid}, {"offset", offset}});
  }
  void on_guided_step(std::string sid, pn::GuidedStep) override {
    emit({{"event", "guided_step"}, {"session_id", sid}});
  }
  void on_session_failed(std::string sid, pn::PnError e) override {
    emit({{"event", "session_failed"}, {"session_id", sid}, {"error", e.display()}});
  }
  void on_transfer_cancelled(std::string sid, bool by_peer) override {
    emit({{"event", "cancelled"}, {"session_id", sid}, {"by_peer", by_peer}});
  }
};

// Prints every consent card and, when told to, answers it at once as a user
// would through accept_nearby_incoming / reject_incoming.
class AnsweringListener final : public pn::IncomingNearbyListener {
 public:
  AnsweringListener(std::weak_ptr<pn::sessions::ConsentRegistry> consents, std::string answer)
      : consents_(std::move(consents)), answer_(std::move(answer)) {}
  void on_incoming_session(pn::IncomingNearbySession s, std::vector<pn::FileMeta> files, pn::CommittedOffsets) override {
    card("incoming", s, files.size());
  }
  void on_quick_share_incoming(pn::IncomingNearbySession s, std::vector<pn::FileMeta> files) override {
    card("quick_share_incoming", s, files.size());
  }

 private:
  void card(const char* kind, const pn::IncomingNearbySession& s, std::size_t files) {
    emit({{"event", kind}, {"session_id", s.session_id}, {"peer", s.sender_device_id}, {"files", files}});
    auto consents = consents_.lock();
    if (!consents || answer_.empty()) return;
    auto done = answer_ == "accept" ? consents->accept(s.session_id) : consents->decline(s.session_id);
    if (!done) emit({{"event", "answer_failed"}, {"session_id", s.session_id}, {"error", done.error().display()}});
  }
  std::weak_ptr<pn::sessions::ConsentRegistry> consents_;
  std::string answer_;
};

}  // namespace

PNCTL_COMMAND(cmd_recv_run, "recv-run",
              "<data-dir> [--download-dir DIR] [--bind IP] [--data-port N] [--control-port N] [--answer accept|reject] : "
              "run the nearby receiver until stdin closes (ports 53317/53318 unless given; 0 picks free ones); "
              "--answer answers every consent card at once") {
  if (args.empty()) return pnctl::usage_error("recv-run takes <data-dir> [options]");
  pn::OpenOptions o;
  o.data_dir = args[0];
  pn::receive_drivers::NearbyReceiverOptions opts;
  std::string answer;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return pnctl::usage_error("{} needs a value", args[i]);
    const std::string& v = args[++i];
    if (args[i - 1] == "--download-dir") {
      o.download_dir = v;
    } else if (args[i - 1] == "--bind") {
      boost::system::error_code ec;
      opts.ports.bind_ip = boost::asio::ip::make_address(v, ec);
      if (ec) return pnctl::usage_error("bad address {}", v);
    } else if (args[i - 1] == "--answer") {
      if (v != "accept" && v != "reject") return pnctl::usage_error("--answer takes accept or reject");
      answer = v;
    } else if (args[i - 1] == "--data-port" || args[i - 1] == "--control-port") {
      auto port = pnctl::int_arg<std::uint16_t>(v);
      if (!port) return pnctl::usage_error("bad port {}", v);
      (args[i - 1] == "--data-port" ? opts.ports.data : opts.ports.control) = *port;
    } else {
      return pnctl::usage_error("unknown option {}", args[i - 1]);
    }
  }
  auto s = pn::CoreSession::open(std::move(o));
  if (!s) {
    fmt::print(stderr, "pnctl: recv-run: {}\n", s.error().display());
    return 1;
  }
  opts.session_listener = std::make_shared<PrintingListener>();
  opts.incoming_listener = std::make_shared<AnsweringListener>((*s)->nearby_receiver().consents(), answer);
  auto running = (*s)->nearby_receiver().start_receiver(opts);
  if (!running) {
    fmt::print(stderr, "pnctl: recv-run: {}\n", running.error().display());
    return 1;
  }
  auto again = (*s)->nearby_receiver().start_receiver(opts);
  emit({{"event", "started"},
        {"data_port", running->bound_addr.port()},
        {"control_port", running->control_addr.port()},
        {"second_start", again ? std::string("started") : again.error().message()}});
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*s)->nearby_receiver().stop_receiver();
  // Closed as the program closes it: the receiver's partial folder goes with it.
  if (auto closed = pn::CoreSession::close(std::move(*s)); !closed) {
    fmt::print(stderr, "pnctl: recv-run: {}\n", closed.error().display());
    return 1;
  }
  return 0;
}
