#pragma once
// pn-ble-sim's broker: one medium behind a filesystem Unix socket (mode
// 0600), so stacks in different network namespaces share the air. Each
// connection is a stack (it sends Attach first) or one control command
// (Ctl). Every message is bounded; a client that breaks a bound, or stops
// reading while its output grows past its cap, is cut off alone.

#include <atomic>
#include <string>
#include <vector>

#include "ble_medium/medium.hpp"
#include "domain/pn_error.hpp"

namespace pn::desktop::ble_medium {

constexpr std::size_t kMaxClients = 64;
constexpr std::size_t kMaxClientOutputBytes = 4 * 1024 * 1024;
// Writes a peripheral holds without completing them (past its radio's own
// 64, so the radio's cap is the one that bites).
constexpr std::size_t kMaxPendingWrites = 256;

// Carries out one control command on `medium`; the reply text, or the
// error text when the command is refused. `defaults` holds the commands
// given for "new" stacks, replayed by `apply_defaults` on each attach.
struct CtlState {
  std::vector<std::vector<std::string>> defaults;
};
std::expected<std::string, std::string> run_ctl(Medium& medium, CtlState& state, const std::vector<std::string>& words);
void apply_defaults(Medium& medium, const CtlState& state, std::uint64_t address);

// Serves the medium on `socket_path` until `stop` is set (checked at least
// once a second). The path must not exist yet.
Status run_broker(const std::string& socket_path, const std::atomic<bool>& stop);

}  // namespace pn::desktop::ble_medium
