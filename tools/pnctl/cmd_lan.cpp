// The LAN control channel and the data-plane client against test peers:
// serve or dial control lines, run single requests over a pinned
// connection, and prepare and upload a file as a sender does.
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/files/file_meta.hpp"
#include "hex_args.hpp"
#include "platform/clock/clock.hpp"
#include "transfer/block_seal.hpp"
#include "transports/awdl_mux/dial_auth.hpp"
#include "transports/lan/control_net.hpp"
#include "transports/lan/localsend/endpoint.hpp"

namespace {

namespace asio = boost::asio;
namespace lan = pn::transports::lan;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

void emit(const Json& j) {
  fmt::print("{}\n", j.dump());
  std::fflush(stdout);
}

Json error_json(const pn::PnError& e) { return Json{{"kind", pn::kind_name(e.kind())}, {"message", e.message()}}; }

Json error_json(const pn::DataEndpointError& e) {
  Json j{{"kind", e.kind_name()}, {"text", e.text}};
  if (e.kind == pn::DataEndpointError::Kind::NonBoundaryOffset) j["offset"] = e.offset;
  if (e.kind == pn::DataEndpointError::Kind::HttpStatus) j["status"] = e.status;
  return j;
}

std::optional<tcp::endpoint> endpoint_arg(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  auto port = pnctl::int_arg<std::uint16_t>(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return tcp::endpoint(addr, *port);
}

template <class F>
int run_on_context(F body) {
  asio::io_context ctx;
  int rc = 1;
  asio::co_spawn(ctx, body(), [&rc](std::exception_ptr e, int v) {
    if (e) std::rethrow_exception(e);
    rc = v;
  });
  ctx.run();
  return rc;
}

// ---- control channel ----

asio::awaitable<int> serve(tcp::endpoint addr, int count, bool peek) {
  lan::ControlNet net;
  auto listener = net.bind_listener(co_await asio::this_coro::executor, addr);
  if (!listener) {
    emit(Json{{"error", error_json(listener.error())}});
    co_return 1;
  }
  auto local = (*listener)->local_addr();
  if (!local) {
    emit(Json{{"error", error_json(local.error())}});
    co_return 1;
  }
  emit(Json{{"listening", lan::addr_text(*local)}});
  for (int i = 0; i < count; ++i) {
    lan::LanControlHandle conn;
    if (peek) {
      auto raw = co_await (*listener)->accept_raw();
      if (!raw) {
        emit(Json{{"conn", i}, {"error", error_json(raw.error())}});
        continue;
      }
      auto first = co_await net.peek_first_line(raw->first);
      if (!first) {
        emit(Json{{"conn", i}, {"error", error_json(first.error())}});
        continue;
      }
      emit(Json{{"conn", i}, {"first_line", *first}});
      conn = net.wrap_stream(std::move(raw->first), *first, raw->second);
    } else {
      auto accepted = co_await (*listener)->accept_control();
      if (!accepted) {
        emit(Json{{"conn", i}, {"error", error_json(accepted.error())}});
        continue;
      }
      conn = accepted->first;
    }
    for (;;) {
      auto message = co_await conn->recv();
      if (!message) {
        emit(Json{{"conn", i}, {"error", error_json(message.error())}});
        break;
      }
      auto text = message->to_json();
      emit(Json{{"conn", i}, {"type", message->kind_name()}, {"line", text ? *text : std::string()}});
    }
  }
  co_return 0;
}

asio::awaitable<int> dial(tcp::endpoint addr, std::vector<pn::ControlMessage> messages) {
  lan::ControlDialer dialer(pn::system_clock());
  auto conn = co_await dialer.dial_control(addr);
  if (!conn) {
    emit(Json{{"error", error_json(conn.error())}});
    co_return 1;
  }
  for (const auto& m : messages) {
    if (auto sent = co_await (*conn)->send(m); !sent) {
      emit(Json{{"error", error_json(sent.error())}});
      co_return 1;
    }
  }
  emit(Json{{"sent", messages.size()}});
  co_return 0;
}

// ---- data-plane client ----

asio::awaitable<int> run_exchange(std::string url, std::string fp, std::string method, std::string path,
                              std::vector<std::uint8_t> body, int repeat) {
  lan::LanDataEndpoint endpoint(co_await asio::this_coro::executor, pn::system_clock(), fp, url);
  int rc = 0;
  for (int i = 0; i < repeat; ++i) {
    auto resp = co_await endpoint.exchange(method, path, body);
    if (!resp) {
      emit(Json{{"request", i}, {"error", error_json(resp.error())}});
      rc = 1;
      continue;
    }
    emit(Json{{"request", i},
              {"status", resp->status},
              {"body", std::string(resp->body.begin(), resp->body.end())}});
  }
  co_await endpoint.close();
  co_return rc;
}

// Asks a test peer's side port how far it committed a file: "<sid> <fid>\n"
// answered by "<offset>\n".
class PortCommittedSource final : public lan::CommittedOffsetSource {
 public:
  explicit PortCommittedSource(std::uint16_t port) : port_(port) {}
  asio::awaitable<pn::Result<std::uint64_t>> committed_sealed_offset(pn::Id16 sid, pn::Id16 fid) override {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return pn::fail(pn::ErrorKind::Transport, "committed query: {}", ec.message());
    const std::string q = pn::encoding::to_hex(sid) + " " + pn::encoding::to_hex(fid) + "\n";
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(q), asio::as_tuple(asio::use_awaitable));
    asio::streambuf buf(64);
    auto [rec, rn] = co_await asio::async_read_until(s, buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (wec || rec) co_return pn::fail(pn::ErrorKind::Transport, "committed query failed");
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + rn - 1);
    auto v = pnctl::int_arg<std::uint64_t>(line);
    if (!v) co_return pn::fail(pn::ErrorKind::Protocol, "committed query: bad answer");
    co_return *v;
  }

 private:
  std::uint16_t port_;
};

std::uint64_t peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

struct UploadArgs {
  std::string url, fp, path;
  pn::crypto::SecretKey32 transfer_key;
  pn::Id16 session_id{};
  std::array<std::uint8_t, 32> session_pub{};
  std::uint32_t block_size = 0;
  bool stream = false;
  std::size_t blocks_per_request = 0;  // buffered: 0 sends the whole file in one request
  std::optional<std::uint16_t> committed_port;
};

asio::awaitable<int> run_upload(std::shared_ptr<const UploadArgs> args) {
  const UploadArgs& a = *args;
  auto meta = pn::file_meta::describe_file(a.path, a.block_size);
  if (!meta) {
    emit(Json{{"error", error_json(meta.error())}});
    co_return 1;
  }
  lan::LanDataEndpoint endpoint(co_await asio::this_coro::executor, pn::system_clock(), a.fp, a.url);
  if (a.committed_port) endpoint.set_committed_offset_source(std::make_shared<PortCommittedSource>(*a.committed_port));
  pn::SessionKeys64 keys;
  std::copy(a.session_pub.begin(), a.session_pub.end(), keys.data());
  std::copy(a.transfer_key.data(), a.transfer_key.data() + 32, keys.data() + 32);
  Json out{{"file_id", pn::encoding::to_hex(meta->file_id)}, {"size", meta->size}};
  std::vector<pn::FileMeta> files{*meta};
  auto prepared = co_await endpoint.prepare(a.session_id, keys, std::move(files));
  if (!prepared) {
    out["error"] = error_json(prepared.error());
    emit(out);
    co_return 1;
  }
  out["prepared"] = Json{{"session_id", prepared->session_id}, {"upload_stream", prepared->upload_stream}};
  const std::string fid = pn::encoding::to_hex(meta->file_id);
  auto token = prepared->tokens.find(fid);
  if (token == prepared->tokens.end()) {
    out["error"] = Json{{"kind", "NoToken"}, {"text", "no upload token for file"}};
    emit(out);
    co_return 1;
  }
  auto frames = pn::transfer::FileFrameSource::open(a.path, *meta, a.session_id,
                                                    pn::transfer::derive_file_key(a.transfer_key, meta->file_id));
  if (!frames) {
    out["error"] = error_json(frames.error());
    emit(out);
    co_return 1;
  }
  const auto offsets = pn::transfer::sealed_block_offsets(*meta);
  pn::DataStatus result;
  if (a.stream) {
    pn::transfer::FileChunkSource source(*frames, 0);
    result = co_await endpoint.upload_stream(a.session_id, meta->file_id, token->second, 0, offsets.back(), source);
  } else {
    std::vector<std::uint8_t> body;
    const std::size_t blocks = meta->block_hashes.size();
    const std::size_t group = a.blocks_per_request == 0 ? blocks : a.blocks_per_request;
    std::size_t first = 0;
    for (std::size_t i = 0; i < blocks && result; ++i) {
      auto frame = frames->frame(i);
      if (!frame) {
        out["error"] = error_json(frame.error());
        emit(out);
        co_return 1;
      }
      body.insert(body.end(), frame->begin(), frame->end());
      if (i + 1 - first == group || i + 1 == blocks) {
        result = co_await endpoint.upload(a.session_id, meta->file_id, token->second, offsets[first], body);
        body.clear();
        first = i + 1;
      }
    }
  }
  co_await endpoint.close();
  out["peak_rss_kb"] = peak_rss_kb();
  if (!result) {
    out["error"] = error_json(result.error());
    emit(out);
    co_return 1;
  }
  out["result"] = "ok";
  emit(out);
  co_return 0;
}

}  // namespace

PNCTL_COMMAND(cmd_lan_control_serve, "lan-control-serve",
              "[--addr IP:PORT] [--count N] [--peek] : accept N LAN control connections one after another and print "
              "each message or the error that ended the connection") {
  tcp::endpoint addr(asio::ip::address_v4::loopback(), 0);
  int count = 1;
  bool peek = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--addr" && i + 1 < args.size()) {
      auto ep = endpoint_arg(args[++i]);
      if (!ep) return pnctl::usage_error("lan-control-serve: bad address '{}'", args[i]);
      addr = *ep;
    } else if (args[i] == "--count" && i + 1 < args.size()) {
      auto n = pnctl::int_arg<int>(args[++i]);
      if (!n || *n < 1) return pnctl::usage_error("lan-control-serve: bad count '{}'", args[i]);
      count = *n;
    } else if (args[i] == "--peek") {
      peek = true;
    } else {
      return pnctl::usage_error("lan-control-serve: unknown argument '{}'", args[i]);
    }
  }
  return run_on_context([&] { return serve(addr, count, peek); });
}

PNCTL_COMMAND(cmd_lan_control_dial, "lan-control-dial",
              "IP:PORT [--token HEX16] : dial a LAN control address and send each stdin line as a control message") {
  if (args.empty()) return pnctl::usage_error("lan-control-dial: address required");
  auto addr = endpoint_arg(args[0]);
  if (!addr) return pnctl::usage_error("lan-control-dial: bad address '{}'", args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--token" && i + 1 < args.size()) {
      auto token = pnctl::hex_arg_n<16>(args[++i]);
      if (!token) return pnctl::usage_error("lan-control-dial: token must be 16 bytes of hex");
      pn::awdl_mux::register_dial_token(*addr, *token);
    } else {
      return pnctl::usage_error("lan-control-dial: unknown argument '{}'", args[i]);
    }
  }
  std::vector<pn::ControlMessage> messages;
  for (const auto& line : pnctl::stdin_lines()) {
    auto m = pn::ControlMessage::decode_line(line);
    if (!m) return pnctl::usage_error("lan-control-dial: {}", m.error().display());
    messages.push_back(std::move(*m));
  }
  return run_on_context([&] { return dial(*addr, std::move(messages)); });
}

PNCTL_COMMAND(cmd_lan_exchange, "lan-exchange",
              "URL FP METHOD PATH [--body-hex HEX] [--repeat N] : run requests over one pinned data-plane endpoint") {
  if (args.size() < 4) return pnctl::usage_error("lan-exchange: URL FP METHOD PATH required");
  std::vector<std::uint8_t> body;
  int repeat = 1;
  for (std::size_t i = 4; i < args.size(); ++i) {
    if (args[i] == "--body-hex" && i + 1 < args.size()) {
      auto b = pnctl::hex_arg(args[++i]);
      if (!b) return pnctl::usage_error("lan-exchange: body is not hex");
      body = std::move(*b);
    } else if (args[i] == "--repeat" && i + 1 < args.size()) {
      auto n = pnctl::int_arg<int>(args[++i]);
      if (!n || *n < 1 || *n > 100) return pnctl::usage_error("lan-exchange: bad repeat count");
      repeat = *n;
    } else {
      return pnctl::usage_error("lan-exchange: unknown argument '{}'", args[i]);
    }
  }
  return run_on_context([&] { return run_exchange(args[0], args[1], args[2], args[3], body, repeat); });
}

PNCTL_COMMAND(cmd_lan_upload, "lan-upload",
              "URL FP FILE --transfer-key HEX32 --session-id HEX16 --session-pub HEX32 [--block-size N] "
              "[--stream | --blocks-per-request K] [--committed-port P] : prepare and upload one file as sealed block frames") {
  if (args.size() < 3) return pnctl::usage_error("lan-upload: URL FP FILE required");
  UploadArgs a;
  a.url = args[0];
  a.fp = args[1];
  a.path = args[2];
  bool have_key = false, have_sid = false, have_pub = false;
  for (std::size_t i = 3; i < args.size(); ++i) {
    const bool more = i + 1 < args.size();
    if (args[i] == "--transfer-key" && more) {
      auto k = pnctl::hex_arg_n<32>(args[++i]);
      if (!k) return pnctl::usage_error("lan-upload: transfer key must be 32 bytes of hex");
      a.transfer_key = pn::crypto::SecretKey32(*k);
      have_key = true;
    } else if (args[i] == "--session-id" && more) {
      auto s = pnctl::hex_arg_n<16>(args[++i]);
      if (!s) return pnctl::usage_error("lan-upload: session id must be 16 bytes of hex");
      a.session_id = *s;
      have_sid = true;
    } else if (args[i] == "--session-pub" && more) {
      auto p = pnctl::hex_arg_n<32>(args[++i]);
      if (!p) return pnctl::usage_error("lan-upload: session public key must be 32 bytes of hex");
      a.session_pub = *p;
      have_pub = true;
    } else if (args[i] == "--block-size" && more) {
      auto b = pnctl::int_arg<std::uint32_t>(args[++i]);
      if (!b) return pnctl::usage_error("lan-upload: bad block size");
      a.block_size = *b;
    } else if (args[i] == "--stream") {
      a.stream = true;
    } else if (args[i] == "--blocks-per-request" && more) {
      auto k = pnctl::int_arg<std::size_t>(args[++i]);
      if (!k) return pnctl::usage_error("lan-upload: bad block count");
      a.blocks_per_request = *k;
    } else if (args[i] == "--committed-port" && more) {
      auto p = pnctl::int_arg<std::uint16_t>(args[++i]);
      if (!p) return pnctl::usage_error("lan-upload: bad port");
      a.committed_port = *p;
    } else {
      return pnctl::usage_error("lan-upload: unknown argument '{}'", args[i]);
    }
  }
  if (!have_key || !have_sid || !have_pub) return pnctl::usage_error("lan-upload: key, session id and public key required");
  auto shared = std::make_shared<const UploadArgs>(std::move(a));
  return run_on_context([&] { return run_upload(shared); });
}
