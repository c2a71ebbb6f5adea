#pragma once
// The shared record of one admitted receive session: where its files go,
// whom it reports to, and the per-file maps its sink and control loop keep
// (keyed by the file id as 32 lowercase hex characters).

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/notify.hpp"
#include "ports/storage_backend.hpp"
#include "ports/incoming_session_listener.hpp"
#include "services/sessions/receiver/rate_window.hpp"

namespace pn::sessions {

struct ReceiveSessionRecord {
  std::filesystem::path download_dir;
  std::string peer_device_id;
  std::shared_ptr<pn::IncomingSessionListener> listener;
  // The core's file operations (metadata, move into place, read, atomic write).
  std::shared_ptr<StorageBackend> handler;
  std::array<std::uint8_t, 16> session_id{};
  Mutex<std::map<std::string, std::string>> completed{"completed lock"};
  Mutex<std::map<std::string, std::string>> failed{"failed lock"};
  // Fired once `completed` or `failed` gained an entry: the control loop
  // tells the sender at once.
  async_runtime::Notify verdicts;
  Mutex<std::map<std::string, std::uint64_t>> file_sizes{"file_sizes lock"};
  Mutex<std::map<std::string, RateWindow>> progress{"rates lock"};
  std::atomic<std::uint8_t> local_cancel{0};
};

}  // namespace pn::sessions
