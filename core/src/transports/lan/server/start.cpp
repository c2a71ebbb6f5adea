#include "transports/lan/server/start.hpp"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <future>
#include <variant>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/fs/private_file.hpp"
#include "platform/posix/scratch.hpp"
#include "transports/lan/control_net.hpp"
#include "transports/lan/server/accept.hpp"
#include "transports/lan/server/tls_config.hpp"

namespace pn::transports::lan {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

class RuntimeOffload final : public Offload {
 public:
  explicit RuntimeOffload(SafeRuntime& rt) : rt_(rt) {}
  asio::awaitable<bool> run(std::function<void()>& job) override {
    // Named, and holding nothing of its own: g++ 12 may destroy temporaries
    // of a co_await expression twice.
    auto task = [&job] {
      job();
      return true;
    };
    auto done = co_await rt_.spawn_blocking(task);
    co_return done.has_value();
  }

 private:
  SafeRuntime& rt_;
};

// Idle sessions go even when no prepare comes to sweep them: a session
// lives at most a quarter of the limit past it.
asio::awaitable<void> sweep_idle_sessions(std::shared_ptr<UploadRegistry> registry, std::shared_ptr<StopSignal> stop,
                                          std::shared_ptr<Clock> clock) {
  const auto period = std::max<std::chrono::milliseconds>(
      std::chrono::seconds{1}, std::chrono::duration_cast<std::chrono::milliseconds>(registry->limits().idle_session_expiry) / 4);
  for (;;) {
    const auto ticket = stop->notifier().arm();
    if (stop->stopped()) co_return;
    auto stop_wait = stop->notifier().wait(ticket);
    auto sleep = clock->sleep_for(period);
    auto first = co_await (std::move(stop_wait) || std::move(sleep));
    if (first.index() == 0) co_return;
    registry->expire_idle();
  }
}

struct ThreadContext {
  std::shared_ptr<std::promise<Result<asio::ip::tcp::endpoint>>> ready;
  std::shared_ptr<ListenerHealth> health;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<UploadRegistry> registry;
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<Clock> clock;
  asio::ip::tcp::endpoint bind;
  GateLimits gate;
  std::uint64_t body_budget = 0;
};

void server_thread_body(ThreadContext tc) {
  RuntimeOptions options;
  options.worker_threads = 2;
  options.clock = tc.clock;
  options.thread_name = "pn-dataplane-worker";
  auto rt = SafeRuntime::build(options);
  if (!rt) {
    tc.ready->set_value(fail(ErrorKind::Transport, "build runtime: {}", rt.error().message()));
    return;
  }
  auto server = std::make_shared<ServerContext>();
  server->registry = tc.registry;
  server->tls = tc.tls;
  server->clock = tc.clock;
  server->offload = std::make_shared<RuntimeOffload>(**rt);
  server->gate = std::make_shared<ConnectionGate>(tc.gate, tc.clock);
  server->body_budget = std::make_shared<BodyBudget>(tc.body_budget);
  ListenerSetup setup;
  setup.bind = tc.bind;
  auto ready = tc.ready;
  setup.ready = [ready](Result<asio::ip::tcp::endpoint> r) { ready->set_value(std::move(r)); };
  setup.stop = tc.stop;
  setup.health = tc.health;
  setup.server = server;
  {
    auto sweeper = (*rt)->spawn(sweep_idle_sessions(tc.registry, tc.stop, tc.clock));
    (*rt)->block_on(run_data_listener(std::move(setup)));
    // Also waits out a stop() of another thread still waking this runtime's waiters.
    tc.stop->stop();
    sweeper.abort();
  }
  // Dropping the runtime ends its workers and the connections still open.
  server.reset();
  rt->reset();
}

}  // namespace

struct DataPlaneServer::Parts {
  std::filesystem::path download_dir;
  std::shared_ptr<UploadRegistry> registry;
  std::shared_ptr<ListenerHealth> health;
  std::shared_ptr<StopSignal> stop;
  OsThread thread;
};

DataPlaneServer::DataPlaneServer(Parts parts)
    : download_dir_(std::move(parts.download_dir)),
      registry_(std::move(parts.registry)),
      health_(std::move(parts.health)) {
  *stop_.lock() = std::move(parts.stop);
  *thread_.lock() = std::move(parts.thread);
}

asio::ip::tcp::endpoint DataPlaneServer::local_addr() { return health_->addr().value_or(asio::ip::tcp::endpoint{}); }

void DataPlaneServer::request_rebind() { health_->request_rebind(); }

void DataPlaneServer::stop() {
  std::shared_ptr<StopSignal> stop = std::move(*stop_.lock());
  if (stop) stop->stop();
}

void DataPlaneServer::stop_and_wait() {
  stop();
  auto thread = thread_.lock();
  if (!thread->joinable()) return;
  // On one of the server's own threads the join would wait for itself.
  if (async_runtime::detail::in_runtime_context() && current_thread_name() == "pn-dataplane-worker") return;
  thread->join();
}

DataPlaneServer::~DataPlaneServer() {
  stop();
  {
    auto thread = thread_.lock();
    if (thread->joinable()) {
      if (async_runtime::detail::in_runtime_context() && current_thread_name() == "pn-dataplane-worker") {
        thread->detach();
      } else {
        thread->join();
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(download_dir_, ec);
  // An on-demand partial folder goes too once nothing else is in it.
  if (download_dir_.parent_path().filename() == kPartialDirName) std::filesystem::remove(download_dir_.parent_path(), ec);
}

Result<std::pair<asio::ip::tcp::endpoint, std::shared_ptr<DataPlaneServer>>> start_dataplane_server(
    DataPlaneStart start) {
  auto tls = server_tls_config(start.cert_der, start.key_der);
  if (!tls) return fail(tls.error());
  auto suffix = crypto::random_array<8>();
  if (!suffix) return fail(ErrorKind::Internal, "csprng: {}", suffix.error());
  const std::string name = fmt::format("{}{}-{}", platform::posix::kScratchPrefix, ::getpid(), encoding::to_hex(*suffix));
  std::filesystem::path dir;
  if (!start.partial_root.empty()) {
    dir = start.partial_root / name;
  } else {
    auto root = platform::posix::scratch_root(start.scratch_root);
    if (!root) return fail(ErrorKind::Io, "create server download dir: no private scratch directory");
    dir = *root / name;
    if (auto ec = fs_util::create_private_directories(dir))
      return fail(ErrorKind::Io, "create server download dir: {}", ec.message());
  }

  auto clock = start.clock ? start.clock : system_clock();
  auto registry = std::make_shared<UploadRegistry>(dir, start.default_key, clock, start.limits);
  if (!start.partial_root.empty()) registry->make_dir_on_demand(start.partial_root);
  auto health = std::make_shared<ListenerHealth>();
  auto stop = std::make_shared<StopSignal>();
  ThreadContext tc;
  tc.ready = std::make_shared<std::promise<Result<asio::ip::tcp::endpoint>>>();
  auto ready = tc.ready->get_future();
  tc.health = health;
  tc.tls = *tls;
  tc.registry = registry;
  tc.stop = stop;
  tc.clock = clock;
  tc.bind = asio::ip::tcp::endpoint(start.bind_ip, start.port);
  tc.gate = GateLimits{start.limits.max_connections, start.limits.per_source_connections, start.limits.shed_after};
  // A peer's connections count as that peer's, a stranger's with its /24.
  tc.gate.group_subnets = true;
  tc.gate.body_floor = start.limits.body_floor;
  tc.gate.peer_of = [weak = std::weak_ptr<UploadRegistry>(registry)](const asio::ip::address& a) -> std::optional<std::string> {
    auto r = weak.lock();
    if (!r) return std::nullopt;
    return r->peer_at(a.to_string());
  };
  tc.body_budget = start.limits.buffered_body_bytes;
  auto thread = spawn_os_thread("pn-dataplane-server", [tc = std::move(tc)]() mutable {
    server_thread_body(std::move(tc));
  });
  if (!thread) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return fail(ErrorKind::Transport, "spawn server thread: {}", thread.error().message());
  }
  Result<asio::ip::tcp::endpoint> bound = fail(ErrorKind::Transport, "server thread exited before ready");
  try {
    bound = ready.get();
  } catch (const std::future_error&) {
  }
  if (!bound) {
    thread->join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return fail(bound.error());
  }
  log::info(log_targets::wire_lan, {{"addr", addr_text(*bound)}}, "the data-plane server is listening");
  DataPlaneServer::Parts parts{dir, registry, health, stop, std::move(*thread)};
  return std::make_pair(*bound, std::make_shared<DataPlaneServer>(std::move(parts)));
}

}  // namespace pn::transports::lan
