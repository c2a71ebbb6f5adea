#pragma once
// The per-file state one run of the transfer loop owns, shared by the loop,
// its pause handling, the blocked wait and the unconfirmed-delivery budget.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_runtime/notify.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "ports/transfer_event_listener.hpp"
#include "ports/transports/data_endpoint.hpp"
#include "services/sessions/receiver/rate_window.hpp"
#include "services/sessions/sender/block_pipeline.hpp"
#include "services/sessions/sender/data_supervisor.hpp"
#include "services/sessions/sender/session.hpp"

namespace pn::sessions {

struct FileRun {
  std::shared_ptr<SenderSession> session;
  std::shared_ptr<TransferEventListener> sink;
  std::shared_ptr<DataEndpoint> endpoint;
  std::shared_ptr<DataSupervisor> supervisor;
  ControlTransportHandle control;
  OutgoingFile file;
  Id16 session_id{};
  Id16 file_id{};
  std::string sid;  // 32 hex
  std::string fid;  // 32 hex
  std::string token;
  bool upload_stream = false;
  bool streams = false;
  std::vector<std::uint64_t> sealed;  // block count + 1 entries
  std::uint64_t count = 0;
  std::uint64_t next = 0;
  std::uint8_t lane = kLaneLanDirect;
  std::uint64_t consecutive_failures = 0;
  std::size_t heal_allowance = 4;
  std::optional<std::string> blocked_reason;
  std::optional<std::int64_t> blocked_deadline;
  std::unique_ptr<BlockPipeline> frames;
  // What the receiver committed, as reported to the sink so far.
  std::uint64_t last_reported = 0;
  RateWindow rate;
  // The live watch of the wire while blocks stream: when it asks next,
  // whether a query is still out, and the verdict on the file when it came
  // early.
  std::int64_t next_ask = 0;
  bool asked = false;
  bool late_answer = false;  // the last watch's query went unanswered
  bool verified_early = false;
  std::optional<std::string> failure_early;
  // A new committed position came in (the watch took a progress answer);
  // the watch's next query is wanted now.
  std::shared_ptr<async_runtime::Notify> committed_moved = std::make_shared<async_runtime::Notify>();
  std::shared_ptr<async_runtime::Notify> ask_now = std::make_shared<async_runtime::Notify>();
  bool ask_wanted = false;
  // The watch is reading the wire: only then can a newer position come.
  bool watching = false;

  // Listener calls leave the runtime worker free while they run.
  template <class F>
  void tell(F&& f) {
    if (sink) async_runtime::run_blocking([&] { f(*sink); });
  }
  // Reports the failure, marks the session failed and hands the error back.
  PnError failed(PnError error) {
    session->report_failure(error);
    session->set_state(SendState::Failed);
    return error;
  }
  // Takes a newly installed endpoint: its streaming, its class, and the
  // position the receiver committed before it opened.
  void install(const SupervisedLink& link) {
    endpoint = link.endpoint;
    streams = upload_stream && endpoint->supports_stream();
    lane = link.lane;
    session->set_data_lane(lane);
    next = std::min(count, link.committed.block_index);
  }
};

}  // namespace pn::sessions
