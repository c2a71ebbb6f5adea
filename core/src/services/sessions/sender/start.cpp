#include "services/sessions/sender/start.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "domain/crypto/encoding.hpp"
#include "domain/record/text.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/sessions/sender/blocked.hpp"
#include "services/sessions/sender/guidance_port.hpp"
#include "services/sessions/sender/transfer.hpp"

namespace pn::sessions {

namespace {

// Files go in manifest order: those before the one that failed were
// verified by the receiver and are not offered again.
std::vector<OutgoingFile> unverified(std::vector<OutgoingFile> manifest, std::uint64_t failed_index) {
  const auto verified = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(failed_index, manifest.size()));
  manifest.erase(manifest.begin(), manifest.begin() + verified);
  return manifest;
}
// What the session has delivered once this attempt verified the files
// before `verified`: the earlier attempts' and those.
DeliveredFiles delivered_by(const SendHistoryRecord& record, std::uint64_t verified) {
  DeliveredFiles out = record.delivered;
  const auto n = std::min<std::uint64_t>(verified, record.files.size());
  out.insert(out.end(), record.files.begin(), record.files.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}
}  // namespace

std::optional<std::string> message_text_of(const std::vector<OutgoingFile>& manifest) {
  for (const auto& f : manifest) {
    if (!f.is_message || f.desc.size > kMessageTextCap) continue;
    std::ifstream in(f.path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.size() > kMessageTextCap) return std::nullopt;
    if (!record::valid_utf8(bytes)) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

Status start_session(const SendSessionHandle& handle, std::vector<OutgoingFile> manifest,
                     std::optional<std::string> peer_account_id, std::optional<std::string> peer_display_name,
                     const StartSessionDeps& deps) {
  const auto& session = handle.session();
  auto& clock = session->clock();
  SendHistoryRecord record;
  record.session_id = handle.session_id();
  record.peer_account_id = std::move(peer_account_id);
  record.peer_display_name = std::move(peer_display_name);
  record.started_at_s = clock.unix_now_ms() / 1000;
  for (const auto& f : manifest) record.files.emplace_back(f.desc.file_name, f.desc.size);
  record.message_text = message_text_of(manifest);

  std::optional<std::string> peer;
  {
    auto f = session->fields().lock();
    peer = f->peer_device_id;
    record.delivered = f->delivered;
  }
  record.peer_device_id = peer;
  const bool may_park = peer && deps.standing && deps.parked && !deps.standing->own_account_device(*peer) &&
                        !deps.standing->in_roster(*peer) && deps.standing->paired(*peer) &&
                        encoding::from_hex_array<16>(handle.session_id()).has_value();
  std::vector<OutgoingFile> park_copy;
  if (may_park) {
    park_copy = manifest;
    session->parks_when_it_fails();
  }

  Status result = session->runtime()->block_on(start_transfer(std::move(manifest), session));

  std::shared_ptr<DataSupervisor> supervisor;
  std::uint64_t record_index = 0;
  {
    auto f = session->fields().lock();
    supervisor = f->supervisor;
    record.file_index = f->file_index;
    record_index = f->file_index;
    record.file_offset = f->file_offset;
    record.lane_mark = f->data_lane == kNoLane ? kNoLane : static_cast<std::uint8_t>(f->data_lane == kLaneServerP2p);
    record.outcome = f->outcome;
  }
  if (supervisor) {
    if (auto group = supervisor->take_bridge()) {
      if (deps.books) {
        deps.books->keep_wifi_group(peer, std::move(group));
      } else {
        group->release();
      }
    }
  }
  if (peer && deps.books) deps.books->quick_share_result(*peer, result.has_value(), record.files.size());
  const SendOutcome outcome = record.outcome;
  const bool handed_over = !result && session->handed_over();
  if (handed_over && may_park && outcome == SendOutcome::Open && deps.retry_now) {
    // The send goes on over a new control session: its history and its
    // page's events are the retry's.
    session->guidance().end_negotiation(handle.session_id(), false);
    ParkedRetryJob job;
    job.peer_device_id = *peer;
    job.send.delivered = delivered_by(record, record_index);
    job.send.files = unverified(std::move(park_copy), record_index);
    job.send.sink = session->fields().lock()->sink;
    job.send.session_id = *encoding::from_hex_array<16>(handle.session_id());
    job.send.parked_at = clock.unix_now_ms();
    job.failure_told = false;
    job.previous = session;
    return deps.retry_now(std::move(job));
  }
  // Nobody takes it over: the failure is the send's after all.
  if (handed_over) session->report_failure(result.error());
  DeliveredFiles delivered = delivered_by(record, record_index);  // before the record goes to the books
  record.decision_mark = session->guidance().decision_mark(handle.session_id());
  record.result = result;
  if (deps.books) deps.books->record_history(std::move(record));
  session->guidance().end_negotiation(handle.session_id(), result.has_value());

  // A send the user or the peer ended is over for good: only a failure is
  // retried when the peer comes back.
  if (!result && may_park && outcome != SendOutcome::Open)
    log::debug(log_targets::svc_sessions, {{"session", handle.session_id().substr(0, 8)}},
               "send ended by its user or its peer: not parked for a retry");
  const bool held = !result && session->holds_back(result.error());
  if (!result && may_park && outcome == SendOutcome::Open) {
    Id16 id = *encoding::from_hex_array<16>(handle.session_id());
    std::shared_ptr<TransferEventListener> sink = session->fields().lock()->sink;
    std::optional<PnError> untold;
    if (held) {
      // It waits on for its peer, parked: the page hears that, and the
      // failure only if it never runs again.
      untold = result.error();
      const std::string& text = result.error().message();
      const auto colon = text.rfind(": ");
      const std::string reason = colon == std::string::npos ? std::string("peer-away") : text.substr(colon + 2);
      log::info(log_targets::svc_sessions, {{"session", handle.session_id().substr(0, 8)}, {"reason", reason}},
                "the send outwaited its path: parked until its peer is seen again, its page told it waits");
      if (sink) sink->on_transfer_blocked(handle.session_id(), reason, reason_is_peer_side(reason));
    }
    const bool parked =
        park_failed_send(*deps.parked, *deps.standing, *peer, unverified(std::move(park_copy), record_index),
                         std::move(sink), id, clock.unix_now_ms(), std::move(delivered), std::move(untold));
    // Its start has not failed: the send goes on once the peer is back.
    if (held && parked) return Status{};
  } else if (held) {
    session->release_failure(result.error());
  }
  return result;
}

}  // namespace pn::sessions
