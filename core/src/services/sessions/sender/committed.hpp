#pragma once
// How far the receiver has committed one file, asked over the control wire.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::sessions {

class SenderSession;

struct CommittedOffsets {
  std::uint64_t offset = 0;         // plaintext bytes
  std::uint64_t sealed_offset = 0;  // sealed bytes
  std::uint64_t block_index = 0;    // blocks
  friend bool operator==(const CommittedOffsets&, const CommittedOffsets&) = default;
};

inline constexpr std::int64_t kCommittedQueryLimitMs = 10'000;

// Sends one progress-query and waits at most 10 s in all for this file's
// progress; other messages pass the session's peer-message check and are
// dropped. Transport "timeout waiting committed offset" when none came.
boost::asio::awaitable<Result<CommittedOffsets>> await_committed_offset(ControlTransportHandle control,
                                                                        std::shared_ptr<SenderSession> session,
                                                                        std::string file_id);

}  // namespace pn::sessions
