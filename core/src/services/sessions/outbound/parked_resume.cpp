#include "services/sessions/outbound/parked_resume.hpp"

#include "domain/crypto/encoding.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/sessions/outbound/nearby_handshake.hpp"

namespace pn::outbound {

control::NearbyFileDesc wire_desc(const FileMeta& meta) {
  control::NearbyFileDesc d;
  d.file_id = encoding::to_hex(meta.file_id);
  d.file_name = meta.file_name;
  d.size = meta.size;
  d.sha256 = encoding::to_hex(meta.sha256);
  d.merkle_root = encoding::to_hex(meta.merkle_root);
  d.block_hashes.reserve(meta.block_hashes.size());
  for (const auto& h : meta.block_hashes) d.block_hashes.push_back(encoding::to_hex(h));
  d.block_size = meta.block_size;
  return d;
}

std::vector<control::NearbyFileDesc> wire_descs(const std::vector<sessions::OutgoingFile>& files) {
  std::vector<control::NearbyFileDesc> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(wire_desc(f.desc));
  return out;
}

Status resume_parked_send(const std::shared_ptr<ResumeHost>& host, sessions::ParkedRetryJob job) {
  if (!host || host->shutting_down()) return fail(PnError::cancelled());
  auto& send = job.send;
  // A handed-over send's page has heard of no failure: the first one that
  // keeps the retry from running is told, once.
  auto tell = [&](const PnError& e) {
    if (job.failure_told) return;
    job.failure_told = true;
    if (send.sink) send.sink->on_session_failed(encoding::to_hex(send.session_id), e);
  };
  // A send its page was told waits goes on waiting while its peer cannot
  // be reached yet.
  auto park_again = [&](PnError e) -> Status {
    if (!send.untold) tell(e);
    host->park(job.peer_device_id, std::move(send.files), std::move(send.sink), send.session_id, host->wall_ms(),
               send.delivered, send.untold);
    return fail(std::move(e));
  };
  if (job.previous && job.previous->state() == sessions::SendState::Ended) return fail(PnError::cancelled());
  auto pairing = host->pairing_of(job.peer_device_id);
  if (!pairing) {
    // Unpaired meanwhile: nothing to park it for.
    PnError e = PnError::unknown_device(job.peer_device_id);
    tell(e);
    return fail(std::move(e));
  }
  auto anchor = host->dial_lan_anchor(job.peer_device_id);
  if (!anchor) return park_again(anchor.error());
  NearbySendRequest req;
  req.peer = job.peer_device_id;
  req.anchor = anchor->transport;
  req.anchor_class = anchor->cls;
  req.pairing = std::move(*pairing);
  req.files = wire_descs(send.files);
  req.listener = send.sink;
  req.session_id = send.session_id;
  auto handle = host->drive(std::move(req));
  host->on_peer_offline(job.peer_device_id, anchor->cls, handle ? nullptr : &handle.error());
  if (!handle) {
    // The receiver's user declined the retry: asking again at every sighting
    // would only ask the same question.
    if (is_receiver_refusal(handle.error())) {
      tell(handle.error());
      return fail(handle.error());
    }
    return park_again(handle.error());
  }
  std::shared_ptr<sessions::SendSessionHandle> session = std::move(*handle);
  if (job.previous && job.previous->state() == sessions::SendState::Ended) {
    // The user cancelled the send it takes over while it dialled.
    if (const auto& rt = session->session()->runtime()) (void)rt->block_on(session->session()->end(0));
    return fail(PnError::cancelled());
  }
  // Its history lists what the attempts before it delivered.
  session->session()->fields().lock()->delivered = send.delivered;
  // A run that fails parks what it left itself: parking the job's files
  // again would offer what this run delivered a second time.
  return host->start_session(session, std::move(send.files));
}

}  // namespace pn::outbound
