/*
 * Takes an offer through a row of refusals, then down one of two paths: another account gets the
 * files in a single handoff, an own device gets them one by one. The refusals come before anything
 * is sent or the offer's offsets are dropped. Only the own-device path writes its history record
 * here.
 */
#include "session/mailbox/offer_fallback.hpp"

#include "domain/crypto/encoding.hpp"

namespace pn::mailbox {

Status send_offer_files_via_mailbox(OfferFallbackContext& ctx, const std::string& offer_id) {
  if (ctx.declined(offer_id))
    return fail(ErrorKind::InvalidArgument, "offer {} was declined by the recipient", offer_id);
  auto send = ctx.pending_send(offer_id);
  if (!send) return fail(ErrorKind::InvalidArgument, "no pending send for offer {}", offer_id);
  if (ctx.live_send_running(offer_id))
    return fail(ErrorKind::InvalidArgument, "the live send of offer {} is still running", offer_id);
  auto own = ctx.own_account();
  if (!own) return fail(PnError::no_account());
  // The device that accepted wins over the one the offer was aimed at; with neither, the empty
  // value is passed on.
  std::optional<std::string> device = ctx.accepted_device(offer_id);
  if (!device) device = send->target_device;

  if (send->to_account != *own) {
    // Whole files: the mailbox keeps no part of a file the live send left.
    ctx.drop_frontier(offer_id);
    auto listener = ctx.listener();
    std::vector<FriendFile> files;
    files.reserve(send->files.size());
    for (const auto& [meta, path] : send->files)
      files.push_back(FriendFile{meta.file_id, path, meta.file_name, meta.size, encoding::to_hex(meta.sha256)});
    return ctx.send_to_friend(send->to_account, files, device, std::move(listener));
  }

  auto target = ctx.resolve_own_device(device);
  if (!target) return fail(target.error());
  auto listener = ctx.listener();
  OwnFallbackRecord record{offer_id, *target, *own, {}, 0, ctx.now_s(), std::nullopt};
  for (const auto& [meta, path] : send->files) record.files.emplace_back(meta.file_name, meta.size);
  // The first failure ends the loop: if the second of three files fails, the record lists three
  // files with sent = 1 and the error, and the third is not tried.
  for (const auto& [meta, path] : send->files) {
    auto sent = ctx.send_to_own_device(*target, path, meta.file_name, offer_id, encoding::to_hex(meta.file_id));
    if (!sent) {
      if (listener) listener->on_session_failed(offer_id, sent.error());
      record.error = sent.error();
      break;
    }
    if (listener) listener->on_file_completed(offer_id, encoding::to_hex(meta.file_id));
    ++record.sent;
  }
  // Copied out first, because the record is moved away on the next line.
  std::optional<PnError> outcome = record.error;
  ctx.record_history(std::move(record));
  if (outcome) return fail(std::move(*outcome));
  return {};
}

}  // namespace pn::mailbox
