#pragma once
// The sender's file transfer loop and the transfer body around it: prepare
// the upload session, then for each file send its sealed blocks from the
// offset the receiver committed over the current data endpoint, healing,
// pausing or waiting as the session demands, until the receiver verified it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "services/sessions/sender/session.hpp"

namespace pn::sessions {

inline constexpr std::int64_t kProgressWindowMs = 10'000;
inline constexpr std::int64_t kProgressAnswerMs = 500;
// A receiver behind the signalling relay answers over two server hops; a
// loaded server or a long route takes more than a LAN's half second.
inline constexpr std::int64_t kRelayedProgressAnswerMs = 3'000;
inline constexpr std::int64_t kVerifiedWaitMs = 10'000;
// The longest a paused file goes between looks at its state; a resume or an
// end wakes it at once.
inline constexpr std::int64_t kPausePollMs = 250;
// How long a refused stream waits for the receiver to let go of the previous
// path's body before the committed offset is asked again.
inline constexpr std::int64_t kStreamSettleMs = 1'000;

struct FileUpload {
  OutgoingFile file;
  std::string token;
  bool upload_stream = false;
};

// One file, from the committed offset to the receiver's file-verified.
boost::asio::awaitable<Status> send_file(std::shared_ptr<SenderSession> session, FileUpload upload);

// The transfer of a whole manifest over the session: prepare, each file in
// order, then the endpoints closed whatever the result.
boost::asio::awaitable<Status> start_transfer(std::vector<OutgoingFile> manifest,
                                              std::shared_ptr<SenderSession> session);

}  // namespace pn::sessions
