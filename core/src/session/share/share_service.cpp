/*
 * Creates and deletes shares on the account server. Creation sizes the files, draws the keys and
 * the password, announces the share with its sealed manifest, uploads one encrypted blob per file
 * in order and then completes it. A file's position in the list ties its manifest entry, its key
 * and its upload path together. Once the server has accepted the announcement, a failed upload or
 * completion leads to a deletion request before the error is returned. Requests are signed with
 * the device seed, over the path and a time in seconds.
 */
#include "session/share/share_service.hpp"

#include <map>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"
#include "domain/crypto/share_crypto.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/account_link/server_heal.hpp"
#include "transfer/download_names.hpp"
#include "wires/server_api/paths.hpp"

namespace pn::share {

namespace {

namespace asio = boost::asio;
namespace cs = crypto::share;

ShareError invalid(std::string t) { return {ShareError::Invalid{std::move(t)}}; }
ShareError io(std::string t) { return {ShareError::Io{std::move(t)}}; }
ShareError server(ServerApiError e) { return {ShareError::Server{std::move(e)}}; }

std::string b64(std::span<const std::uint8_t> bytes) { return encoding::base64_encode(bytes); }

server_api::SignedHeaders sign_headers(const Credentials& c, std::string_view method, const std::string& path,
                                       std::int64_t unix_s) {
  // The digest slot stays empty for these header-signed requests; signed_share_body fills it for
  // those with a JSON body. The time signed must be the one sent beside the signature.
  const std::string message = server_contract::request_signing_message(c.account_id, "", method, path, unix_s);
  return {c.device_id, server_contract::sign_base64(crypto::as_bytes(message), c.device_seed.span()), unix_s};
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> segments) {
  auto p = server_api::fill_path(pattern, segments);
  return p ? *p : std::string();
}

std::string manifest_text(const std::vector<ShareFile>& files, std::int64_t created_ms) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // blob_id is the file's index as text, "0" for the first. The upload loop derives the file key
  // and the blob path from the same index, so the order of `files` must not change between the
  // two.
  for (std::size_t i = 0; i < files.size(); ++i)
    list.push_back({{"blob_id", std::to_string(i)},
                    {"chunks", files[i].chunks},
                    {"mime", "application/octet-stream"},
                    {"name", files[i].name},
                    {"size", files[i].size}});
  const nlohmann::ordered_json m{{"app_min_version", "1"}, {"created_ms", created_ms}, {"files", std::move(list)}};
  return m.dump();
}

}  // namespace

PnError to_pn_error(ShareError err) {
  return std::visit(
      [](auto& e) -> PnError {
        using E = std::decay_t<decltype(e)>;
        // The qualified call picks the server error's own conversion instead of this function. The
        // last branch takes the remaining kind, Crypto.
        if constexpr (std::is_same_v<E, ShareError::Server>) return pn::to_pn_error(std::move(e.error));
        else if constexpr (std::is_same_v<E, ShareError::Io>) return PnError::io(std::move(e.text));
        else if constexpr (std::is_same_v<E, ShareError::Invalid>) return PnError::invalid_argument(std::move(e.text));
        else return PnError::verification_failed(std::move(e.text));
      },
      err.value);
}

nlohmann::json signed_share_body(const Credentials& c, std::string_view path, std::int64_t unix_s,
                                 nlohmann::json object) {
  // Both fields must be in place before the digest is taken, and `sig` is added after it because a
  // signature cannot cover itself. A field added later would not be covered by the signature.
  object["device_id"] = c.device_id;
  object["ts"] = unix_s;
  const std::string digest = crypto::contract_digest_hex(nlohmann::ordered_json(object));
  const std::string message = server_contract::request_signing_message(c.account_id, digest, "POST", path, unix_s);
  object["sig"] = server_contract::sign_base64(crypto::as_bytes(message), c.device_seed.span());
  return object;
}

// Checks the paths in order and stops at the first bad one, so the caller gets either an entry for
// each path or an error. A path given twice yields two entries.
ShareResult<std::vector<ShareFile>> size_files(StorageBackend& storage, const std::vector<std::string>& paths) {
  if (paths.empty()) return std::unexpected(invalid("a share needs at least one file"));
  if (paths.size() > kMaxFiles)
    return std::unexpected(invalid(fmt::format("a share carries at most {} files, got {}", kMaxFiles, paths.size())));
  // Folder -> (entry name -> size), each folder listed once.
  std::map<std::string, std::map<std::string, std::uint64_t>> listed;
  std::vector<ShareFile> out;
  for (const auto& text : paths) {
    const std::filesystem::path p(text);
    const std::string last = p.filename().string();
    auto name = last.empty() ? std::nullopt : transfer::safe_file_name(last);
    if (!name) return std::unexpected(invalid("unshareable file name"));
    // "docs/a.txt" looks for "a.txt" in "docs", and a bare "a.txt" looks in "."; "docs/" has no
    // last part and was refused above.
    const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
    auto it = listed.find(folder);
    if (it == listed.end()) {
      auto entries = storage.list_dir(folder);
      // A folder that is not there lists nothing: its files cannot be read.
      if (!entries && storage.metadata(folder))
        return std::unexpected(io(fmt::format("list the shared folder: {}", entries.error().message())));
      std::map<std::string, std::uint64_t> sizes;
      if (entries)
        for (const auto& e : *entries)
          if (!e.is_dir) sizes[e.path.filename().string()] = e.size;
      it = listed.emplace(folder, std::move(sizes)).first;
    }
    // Looked up by the name as given, not the cleaned one, which serves for the manifest and
    // messages. Directories were left out of the listing, so sharing one ends here as unreadable.
    auto found = it->second.find(last);
    if (found == it->second.end()) return std::unexpected(io(fmt::format("cannot read {}", *name)));
    // The listing sizes a link itself; its bytes are those of the file it
    // names, which are what the upload reads.
    auto meta = storage.metadata(p);
    if (!meta) return std::unexpected(io(fmt::format("cannot read {}", *name)));
    const std::uint64_t size = meta->size;
    if (size == 0) return std::unexpected(invalid(fmt::format("cannot share an empty file: {}", *name)));
    out.push_back({text, *name, size, chunk_count(size)});
  }
  return out;
}

// Credentials and id come by value, so the coroutine's frame owns them across the suspension;
// `api` is a reference and must outlive the call.
asio::awaitable<ShareResult<void>> revoke_share(HealingServerApi& api, Credentials creds, std::string share_id,
                                                std::int64_t unix_s) {
  auto headers = sign_headers(creds, "DELETE", fill("/api/share/{}", {share_id}), unix_s);
  auto done = co_await api.delete_share(share_id, std::move(headers));
  if (!done) co_return std::unexpected(server(std::move(done.error())));
  co_return ShareResult<void>{};
}

asio::awaitable<ShareResult<ShareCreated>> create_share(HealingServerApi& api, CreateInputs in) {
  auto sized = size_files(*in.storage, in.paths);
  if (!sized) co_return std::unexpected(std::move(sized.error()));
  const std::vector<ShareFile> files = std::move(*sized);

  // One draw split in two: bytes 0 to 15 are the salt, bytes 16 to 47 the content key.
  const crypto::SecretBytes drawn = cs::random_bytes(48);
  std::array<std::uint8_t, 16> salt{};
  std::copy(drawn.begin(), drawn.begin() + 16, salt.begin());
  const crypto::SecretKey32 content_key(std::span<const std::uint8_t, 32>(drawn.data() + 16, 32));
  std::string share_id = cs::random_code(cs::kShareIdAlphabet);
  const std::string password = cs::random_code(cs::kPasswordAlphabet);

  // The password yields two things: the input hashed into the verifier and the key that wraps the
  // content key. The request carries the verifier and the wrapped key, while the password itself
  // goes only to the caller.
  auto pk = cs::password_key(password, salt);
  if (!pk) co_return std::unexpected(ShareError{ShareError::Crypto{pk.error().display()}});
  const crypto::Digest32 verifier = crypto::sha256(pk->verifier_input);
  // The wrapping key comes from a password and salt drawn for this share and seals this one
  // message, so the constant nonce does not repeat under it.
  const crypto::Bytes wrapped = cs::seal(pk->wrapping_key, cs::Nonce{}, content_key);

  // One reading serves the manifest and the signed body. Cut to whole seconds, 1700000000123 ms
  // becomes 1700000000 here and 1700000000000 in the manifest.
  const std::int64_t now_s = in.clock->unix_now_ms() / 1000;
  cs::Nonce manifest_nonce{};
  const crypto::SecretBytes n = cs::random_bytes(manifest_nonce.size());
  std::copy(n.begin(), n.end(), manifest_nonce.begin());
  // The nonce goes in front of the sealed text, since opening the manifest needs it.
  crypto::Bytes sealed_manifest(manifest_nonce.begin(), manifest_nonce.end());
  const crypto::Bytes sealed_text =
      cs::seal(content_key, manifest_nonce, crypto::as_bytes(manifest_text(files, now_s * 1000)));
  sealed_manifest.insert(sealed_manifest.end(), sealed_text.begin(), sealed_text.end());

  std::vector<std::uint64_t> blob_sizes;
  std::uint64_t total = 0;
  for (const auto& f : files) {
    // The sizes announced here are the lengths passed with each upload, and their sum is the total
    // the listener sees, so progress counts blob bytes and not file bytes.
    blob_sizes.push_back(blob_size(f.size));
    total += blob_sizes.back();
  }

  nlohmann::json body{{"blob_sizes", blob_sizes},     {"chunk_size", kSealedChunkLen},
                      {"salt", b64(salt)},            {"sealed_manifest", b64(sealed_manifest)},
                      {"verifier", b64(verifier)},    {"wrapped_k", b64(wrapped)}};
  auto made = co_await api.create_share(signed_share_body(in.creds, "/api/share", now_s, std::move(body)));
  if (!made) co_return std::unexpected(server(std::move(made.error())));
  // The server's id replaces the drawn one before anything uses it: upload paths, progress, link
  // and local record must all name the same share.
  if (!made->share_id.empty()) share_id = made->share_id;

  // From here a failure leaves a share on the server that nothing local
  // names and its owner could not delete: take it down again.
  std::optional<ShareError> failed;
  UploadProgress progress{share_id, in.listener, std::make_shared<std::atomic<std::uint64_t>>(0), total};
  in.listener->on_upload_progress(share_id, 0, total);
  std::uint64_t sent = 0;
  for (std::size_t i = 0; i < files.size() && !failed; ++i) {
    const std::string index = std::to_string(i);
    // A new slot for each file, so a read error found below belongs to this upload.
    auto slot = std::make_shared<ReadErrorSlot>();
    std::shared_ptr<server_api::BodyStream> stream = std::make_shared<ShareUploadStream>(
        in.storage, files[i].path, files[i].name, cs::file_key(content_key, index), files[i].size, slot, progress);
    // Signed with a fresh time, as the uploads before it may have taken long.
    const std::int64_t ts = in.clock->unix_now_ms() / 1000;
    auto headers = sign_headers(in.creds, "PUT", fill("/api/share/{}/blob/{}", {share_id, index}), ts);
    auto put = co_await api.put_share_blob(share_id, static_cast<std::int64_t>(i), std::move(headers),
                                           std::move(stream), blob_sizes[i]);
    if (!put) {
      // The read's own reason beats the server's view of a cut-off body.
      if (auto text = slot->take()) failed = io(std::move(*text));
      else failed = server(std::move(put.error()));
      break;
    }
    sent += blob_sizes[i];
    // Sets the shared counter to the exact sum of finished blobs. With blobs of 100 and 50 bytes,
    // this loop reports 100 and then 150 of 150.
    progress.sent->store(sent);
    in.listener->on_upload_progress(share_id, sent, total);
  }
  if (!failed) {
    const std::string complete_path = fill("/api/share/{}/complete", {share_id});
    auto done = co_await api.complete_share(
        share_id, signed_share_body(in.creds, complete_path, in.clock->unix_now_ms() / 1000, nlohmann::json::object()));
    if (!done) failed = server(std::move(done.error()));
  }
  // The deletion's own failure is only logged; the caller gets the error that broke the share off.
  if (failed) {
    auto gone = co_await revoke_share(api, in.creds, share_id, in.clock->unix_now_ms() / 1000);
    if (gone)
      log::info(log_targets::svc_account, {{"share", share_id}},
                "share: the unfinished share was deleted from the server");
    else
      log::warn(log_targets::svc_account, {{"share", share_id}}, "share: the unfinished share could not be deleted: {}",
                to_pn_error(std::move(gone.error())).display());
    co_return std::unexpected(std::move(*failed));
  }

  ShareCreated out;
  // The server's expiry is in seconds, so 1700000000 becomes 1700000000000. Without a positive
  // one, the default life counts from the current time cut to a whole second.
  out.expires_ms = made->expires_at > 0 ? made->expires_at * 1000 : in.clock->unix_now_ms() / 1000 * 1000 + kDefaultLifeMs;
  // Trailing slashes are dropped so that the link has exactly one before "s". The password is
  // returned beside the link and is not part of it.
  std::string base = in.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  out.link = base + "/s/" + share_id;
  out.password = password;
  out.share_id = share_id;
  for (const auto& f : files) {
    out.names.push_back(f.name);
    out.sizes.push_back(f.size);
  }
  co_return out;
}

}  // namespace pn::share
