#pragma once
// Starting and stopping the data-plane server: the TLS server configuration
// from the device's certificate and key, a private download directory, the
// thread "pn-dataplane-server" with a runtime of its own (two workers and
// their blocking threads, all "pn-dataplane-worker"), and the handle that
// reaches the upload-session registry. The server ends when its last handle
// goes; the download directory goes with it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "platform/thread/os_thread.hpp"
#include "ports/transports/listener_health.hpp"
#include "transfer/upload_registry.hpp"

namespace pn::transports::lan {

class StopSignal;

// The hidden folder of a download directory that holds partial files.
inline constexpr std::string_view kPartialDirName = ".pellun-partial";

struct DataPlaneStart {
  boost::asio::ip::address bind_ip = boost::asio::ip::address_v4::any();
  std::uint16_t port = 53317;
  std::vector<std::uint8_t> cert_der;
  crypto::SecretBytes key_der;  // PKCS#8, SEC1 or PKCS#1
  crypto::SecretKey32 default_key;
  std::shared_ptr<Clock> clock;      // the system clock when empty
  std::filesystem::path scratch_root;  // the per-user scratch root when empty
  // When set, partial files go under it instead (beside their destination),
  // in a directory made only while a file needs it.
  std::filesystem::path partial_root;
  DataPlaneLimits limits;
};

class DataPlaneServer {
 public:
  ~DataPlaneServer();
  DataPlaneServer(const DataPlaneServer&) = delete;
  DataPlaneServer& operator=(const DataPlaneServer&) = delete;

  const std::filesystem::path& download_dir() const { return download_dir_; }
  UploadRegistry& registry() { return *registry_; }
  // The address the listener bound first (re-binds keep it).
  boost::asio::ip::tcp::endpoint local_addr();
  void request_rebind();
  // Ends the server; the handle is spent (its other holders keep only the
  // registry and the directory until they let go).
  void stop();
  // Stops and waits until the server's thread has ended: the listener is
  // closed and the connections are gone when it returns. On one of the
  // server's own threads it only stops.
  void stop_and_wait();

  struct Parts;
  explicit DataPlaneServer(Parts parts);

 private:
  std::filesystem::path download_dir_;
  std::shared_ptr<UploadRegistry> registry_;
  std::shared_ptr<ListenerHealth> health_;
  Mutex<std::shared_ptr<StopSignal>> stop_{"server stop lock"};
  Mutex<OsThread> thread_{"server thread lock"};
};

// Keystore "invalid TLS private key DER: {}", "build server TLS config: {}";
// Internal "csprng: {}"; Io "create server download dir: {}"; Transport
// "spawn server thread: {}", "server thread exited before ready", "build
// runtime: {}", "bind data {}: {}", "local_addr: {}".
Result<std::pair<boost::asio::ip::tcp::endpoint, std::shared_ptr<DataPlaneServer>>> start_dataplane_server(
    DataPlaneStart start);

}  // namespace pn::transports::lan
