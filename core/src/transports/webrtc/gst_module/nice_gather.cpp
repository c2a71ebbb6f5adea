// Gathering alone over libnice, in the WebRTC module.
#include "transports/webrtc/gather.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <agent.h>

#include "domain/crypto/secret.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::transports::webrtc {

namespace {

struct ServerAddr {
  std::string host;
  std::uint16_t port = 0;
  std::string query;
};

// "stun:host:port", "turn:[v6]:port?transport=tcp" after the scheme.
std::optional<ServerAddr> split_server(std::string_view rest, std::uint16_t default_port) {
  ServerAddr out;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(':')) port = rest.substr(1);
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
  } else {
    out.host = std::string(rest);
  }
  out.port = default_port;
  if (!port.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc{} || end != port.data() + port.size() || v == 0 || v > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(v);
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

// libnice takes addresses, not names; the gathering's own thread may wait.
std::optional<std::string> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  char text[NI_MAXHOST] = {};
  const int rc = ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(found);
  if (rc != 0) return std::nullopt;
  return std::string(text);
}

struct Shared {
  std::mutex mutex;
  OnGathered on_gathered;  // cleared by stop
  bool ended = false;

  void deliver(std::optional<std::string> c) {
    std::lock_guard lock(mutex);
    if (!on_gathered || ended) return;
    if (!c) ended = true;
    on_gathered(std::move(c));
  }
};

struct Run {
  std::shared_ptr<Shared> shared;
  PeerConfig config;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

void on_candidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
  auto* run = static_cast<Run*>(data);
  gchar* attr = nice_agent_generate_local_candidate_sdp(agent, candidate);
  if (!attr) return;
  std::string line = attr;
  g_free(attr);
  if (line.starts_with("a=")) line.erase(0, 2);
  run->shared->deliver(std::move(line));
}

void on_done(NiceAgent*, guint, gpointer data) { static_cast<Run*>(data)->shared->deliver(std::nullopt); }

// No data comes before a session; the agent reads its sockets (the STUN and
// TURN answers) only while something is attached to receive.
void on_data(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

void configure_servers(NiceAgent* agent, guint stream, const PeerConfig& config) {
  bool stun_set = false;
  for (const auto& entry : config.servers.entries) {
    for (const auto& url : entry.urls) {
      if (url.starts_with("stun:") && !stun_set) {
        auto at = split_server(std::string_view(url).substr(5), 3478);
        if (!at) continue;
        auto ip = resolve(at->host);
        if (!ip) continue;
        g_object_set(agent, "stun-server", ip->c_str(), "stun-server-port", guint(at->port), nullptr);
        stun_set = true;
      } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
        const bool secure = url.starts_with("turns:");
        auto at = split_server(std::string_view(url).substr(secure ? 6 : 5), secure ? 5349 : 3478);
        if (!at) continue;
        auto ip = resolve(at->host);
        if (!ip) continue;
        std::vector<NiceRelayType> types;
        const std::string_view q = at->query;
        if (secure) {
          types.push_back(NICE_RELAY_TYPE_TURN_TLS);
        } else {
          if (q.find("transport=tcp") == std::string_view::npos) types.push_back(NICE_RELAY_TYPE_TURN_UDP);
          if (q.find("transport=udp") == std::string_view::npos) types.push_back(NICE_RELAY_TYPE_TURN_TCP);
        }
        std::string pass(entry.credential.begin(), entry.credential.end());
        for (auto t : types)
          nice_agent_set_relay_info(agent, stream, NICE_COMPONENT_TYPE_RTP, ip->c_str(), at->port,
                                    entry.username.c_str(), pass.c_str(), t);
        crypto::secure_zero(pass.data(), pass.size());
      }
    }
  }
}

void gather_thread(std::unique_ptr<Run> run) {
  g_main_context_push_thread_default(run->context);
  // As webrtcbin's own agent: trickle, regular nomination, RFC 5245.
  NiceAgent* agent = nice_agent_new_full(run->context, NICE_COMPATIBILITY_RFC5245,
                                         NiceAgentOption(NICE_AGENT_OPTION_ICE_TRICKLE |
                                                         NICE_AGENT_OPTION_REGULAR_NOMINATION));
  g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
  if (run->config.policy == IcePolicy::Relay) g_object_set(agent, "force-relay", TRUE, nullptr);
  if (run->config.local_addresses.empty()) g_object_set(agent, "ice-udp", FALSE, nullptr);
  for (const auto& a : run->config.local_addresses) {
    NiceAddress na;
    nice_address_init(&na);
    if (nice_address_set_from_string(&na, a.to_string().c_str())) nice_agent_add_local_address(agent, &na);
  }
  const guint stream = nice_agent_add_stream(agent, 1);
  if (stream != 0) nice_agent_attach_recv(agent, stream, NICE_COMPONENT_TYPE_RTP, run->context, on_data, nullptr);
  g_signal_connect(agent, "new-candidate-full", G_CALLBACK(on_candidate), run.get());
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_done), run.get());
  configure_servers(agent, stream, run->config);
  if (stream == 0 || !nice_agent_gather_candidates(agent, stream)) run->shared->deliver(std::nullopt);
  g_main_loop_run(run->loop);
  g_signal_handlers_disconnect_by_data(agent, run.get());
  g_object_unref(agent);
  // Whatever the agent left on the context (a TURN refresh's timer) goes with it.
  while (g_main_context_iteration(run->context, FALSE)) {
  }
  g_main_context_pop_thread_default(run->context);
  g_main_loop_unref(run->loop);
  g_main_context_unref(run->context);
}

class NiceGathering final : public RtcGathering {
 public:
  NiceGathering(std::shared_ptr<Shared> shared, GMainContext* context, GMainLoop* loop)
      : shared_(std::move(shared)), context_(g_main_context_ref(context)), loop_(g_main_loop_ref(loop)) {}
  ~NiceGathering() override {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  void stop() override {
    if (stopped_.exchange(true)) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->on_gathered = nullptr;
    }
    // The loop ends on its own thread, which then lets the agent go.
    g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
  }

 private:
  std::shared_ptr<Shared> shared_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

Result<std::unique_ptr<RtcGathering>> nice_gather(const PeerConfig& config, OnGathered on_gathered) {
  auto run = std::make_unique<Run>();
  run->shared = std::make_shared<Shared>();
  run->shared->on_gathered = std::move(on_gathered);
  run->config = config;
  run->context = g_main_context_new();
  run->loop = g_main_loop_new(run->context, FALSE);
  auto out = std::make_unique<NiceGathering>(run->shared, run->context, run->loop);
  try {
    std::thread t(gather_thread, std::move(run));
    name_std_thread(t, "pn-webrtc-gather");
    t.detach();
  } catch (const std::system_error& e) {
    return fail(ErrorKind::Transport, "webrtc: no thread to gather on: {}", e.what());
  }
  return std::unique_ptr<RtcGathering>(std::move(out));
}

}  // namespace pn::transports::webrtc
