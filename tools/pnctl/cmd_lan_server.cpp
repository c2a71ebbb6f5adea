// The data-plane server on a given address for black-box tests: it starts
// with a certificate of its own (or one given as DER files), prints its
// address and fingerprint, then takes registry orders from stdin (one per
// line) and prints every upload event; stdin's end stops it.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "hex_args.hpp"
#include "identity/keystore/generate.hpp"
#include "transports/lan/control_net.hpp"
#include "transports/lan/server/start.hpp"

namespace {

namespace lan = pn::transports::lan;
using Json = nlohmann::ordered_json;

std::mutex g_out;

void emit(const Json& j) {
  std::lock_guard lock(g_out);
  fmt::print("{}\n", j.dump());
  std::fflush(stdout);
}

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Json point_json(const lan::ResumePoint& p) {
  return Json{{"committed_bytes", p.committed_bytes},
              {"wire_offset", p.wire_offset},
              {"committed_blocks", p.committed_blocks},
              {"block_size", p.block_size}};
}

class PrintingObserver final : public lan::UploadObserver {
 public:
  void on_upload_event(lan::UploadEvent event) override {
    std::visit(
        [](auto& e) {
          using T = std::decay_t<decltype(e)>;
          Json j;
          if constexpr (std::is_same_v<T, lan::UploadEvent::SessionOffered>) {
            j["event"] = "offered";
            j["session"] = lan::id_text(e.session_id);
            j["files"] = Json::array();
            for (const auto& f : e.files) j["files"].push_back(f.file_name);
            j["committed"] = e.committed;
          } else if constexpr (std::is_same_v<T, lan::UploadEvent::Progress>) {
            j["event"] = "progress";
            j["session"] = lan::id_text(e.session_id);
            j["file"] = lan::id_text(e.file_id);
            j["point"] = point_json(e.point);
          } else if constexpr (std::is_same_v<T, lan::UploadEvent::Completed>) {
            j["event"] = "completed";
            j["session"] = lan::id_text(e.session_id);
            j["file"] = lan::id_text(e.file_id);
            j["name"] = e.file_name;
            j["path"] = e.path.string();
          } else {
            j["event"] = "failed";
            j["session"] = lan::id_text(e.session_id);
            j["file"] = lan::id_text(e.file_id);
            j["message"] = e.message;
          }
          emit(j);
        },
        event.value);
  }
};

std::optional<pn::Id16> id_arg(const std::string& s) { return pnctl::hex_arg_n<16>(s); }

// One order; false for a line it cannot read.
bool run_order(lan::DataPlaneServer& server, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  lan::UploadRegistry& r = server.registry();
  std::string a, b, c, d;
  if (verb == "key") {
    in >> a >> b;
    auto sid = id_arg(a);
    auto key = pnctl::hex_arg_n<32>(b);
    if (!sid || !key) return false;
    r.set_session_key(*sid, pn::crypto::SecretKey32(*key));
    r.set_observer(*sid, std::make_shared<PrintingObserver>());
  } else if (verb == "default-key") {
    in >> a;
    auto key = pnctl::hex_arg_n<32>(a);
    if (!key) return false;
    r.set_default_key(pn::crypto::SecretKey32(*key));
  } else if (verb == "eph") {
    in >> a >> b;
    auto sid = id_arg(a);
    auto pub = pnctl::hex_arg_n<32>(b);
    if (!sid || !pub) return false;
    r.set_session_eph(*sid, *pub);
  } else if (verb == "forget") {
    in >> a;
    auto sid = id_arg(a);
    if (!sid) return false;
    r.forget_session(*sid);
  } else if (verb == "resume") {
    in >> a >> b;
    auto sid = id_arg(a);
    auto fid = id_arg(b);
    if (!sid || !fid) return false;
    auto p = r.resume_point(*sid, *fid);
    emit(Json{{"reply", "resume"}, {"point", p ? point_json(*p) : Json(nullptr)}});
    return true;
  } else if (verb == "seed") {
    in >> a >> b >> c >> d;
    auto sid = id_arg(a);
    auto fid = id_arg(b);
    auto n = pnctl::int_arg<std::uint64_t>(d);
    if (!sid || !fid || !n) return false;
    if (auto s = r.seed_partial(*sid, *fid, c, *n); !s) {
      emit(Json{{"reply", "seed"}, {"error", s.error().display()}});
      return true;
    }
  } else if (verb == "sessions") {
    emit(Json{{"reply", "sessions"}, {"count", r.session_count()}});
    return true;
  } else if (verb == "rebind") {
    server.request_rebind();
  } else {
    return false;
  }
  emit(Json{{"reply", verb}});
  return true;
}

}  // namespace

PNCTL_COMMAND(cmd_lan_serve, "lan-serve",
              "[--addr IP] [--port N] [--cert DER --key DER] [--max-connections N] [--max-sessions N] "
              "[--idle-expiry SECONDS] : serve the data plane; orders on stdin (key SID HEX32, default-key HEX32, "
              "eph SID HEX32, forget SID, resume SID FID, seed SID FID PATH N, sessions, rebind), events on stdout") {
  lan::DataPlaneStart start;
  start.bind_ip = boost::asio::ip::address_v4::loopback();
  start.port = 0;
  std::string cert_path, key_path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool more = i + 1 < args.size();
    if (args[i] == "--addr" && more) {
      boost::system::error_code ec;
      start.bind_ip = boost::asio::ip::make_address(args[++i], ec);
      if (ec) return pnctl::usage_error("lan-serve: bad address");
    } else if (args[i] == "--port" && more) {
      auto p = pnctl::int_arg<std::uint16_t>(args[++i]);
      if (!p) return pnctl::usage_error("lan-serve: bad port");
      start.port = *p;
    } else if (args[i] == "--cert" && more) {
      cert_path = args[++i];
    } else if (args[i] == "--key" && more) {
      key_path = args[++i];
    } else if (args[i] == "--max-connections" && more) {
      auto n = pnctl::int_arg<std::size_t>(args[++i]);
      if (!n) return pnctl::usage_error("lan-serve: bad count");
      start.limits.max_connections = *n;
    } else if (args[i] == "--max-sessions" && more) {
      auto n = pnctl::int_arg<std::size_t>(args[++i]);
      if (!n) return pnctl::usage_error("lan-serve: bad count");
      start.limits.max_sessions = *n;
    } else if (args[i] == "--idle-expiry" && more) {
      auto n = pnctl::int_arg<long>(args[++i]);
      if (!n) return pnctl::usage_error("lan-serve: bad seconds");
      start.limits.idle_session_expiry = std::chrono::seconds(*n);
    } else {
      return pnctl::usage_error("lan-serve: unknown argument '{}'", args[i]);
    }
  }
  if (cert_path.empty() != key_path.empty()) return pnctl::usage_error("lan-serve: --cert and --key go together");
  if (cert_path.empty()) {
    auto pair = pn::keystore::generate_tls_cert();
    start.cert_der = std::move(pair.cert_der);
    start.key_der = std::move(pair.key_der);
  } else {
    auto cert = read_file(cert_path);
    auto key = read_file(key_path);
    if (!cert || !key) return pnctl::usage_error("lan-serve: cannot read the certificate or key");
    start.cert_der = std::move(*cert);
    start.key_der.assign(key->begin(), key->end());
  }
  const std::string fp = pn::encoding::to_hex(pn::crypto::sha256(start.cert_der));
  auto started = lan::start_dataplane_server(std::move(start));
  if (!started) {
    fmt::print(stderr, "{}\n", started.error().display());
    return 1;
  }
  auto& [addr, server] = *started;
  emit(Json{{"addr", lan::addr_text(addr)},
            {"port", addr.port()},
            {"fingerprint", fp},
            {"download_dir", server->download_dir().string()}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (!run_order(*server, line)) emit(Json{{"reply", "error"}, {"line", line}});
  }
  server->stop();
  server.reset();
  return 0;
}
