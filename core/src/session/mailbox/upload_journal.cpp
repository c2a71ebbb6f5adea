/*
 * Keeps each unfinished upload as two files, block 0 and a JSON record, with the record's text
 * also held in memory. Adding writes both files, an acknowledgement rewrites the record from the
 * text in memory, and loading after a restart rebuilds the entries and that text. Claims of
 * running uploads are kept apart under their own lock and never reach the disk.
 */
#include "session/mailbox/upload_journal.hpp"

#include <nlohmann/json.hpp>

#include "domain/crypto/concat.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "obs/log/log.hpp"

namespace pn::mailbox {

namespace {

using nlohmann::json;

constexpr std::string_view kJournalTarget = "pn::svc::mailbox";
constexpr std::string_view kSealLabel = "pellun/mailbox-journal/v1";
// Envelope key, session id and file id, 64 bytes in all, at offsets 0, 32 and 48. Sealing and
// opening must cut at the same places.
constexpr std::size_t kSealedPlain = 32 + 16 + 16;

// Item ids become file names in the journal's folder, so whatever could lead a path out of it is
// refused: "a/b" and ".." fail, "ab12" passes. A name of 128 bytes is still accepted, one of 129
// is not.
bool plain_name(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (char c : id)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

// The label is part of the derivation, so changing it makes the records already on disk fail to
// open, and loading then drops them.
crypto::SecretKey32 seal_key(std::span<const std::uint8_t, 32> local_secret) {
  return crypto::kdf::hkdf_expand32(crypto::kdf::hkdf_extract({}, local_secret), kSealLabel);
}

// Binding the item id means sealed keys copied into another item's record do not open there.
crypto::Bytes seal_aad(std::string_view item_id) {
  return crypto::concat(crypto::as_bytes(kSealLabel), crypto::as_bytes(item_id));
}

// Gives base64 of the nonce followed by the sealed bytes. All records share one key, so each seal
// draws a fresh nonce; an empty result means the random source failed, and the caller must not
// write the record.
std::string seal_keys(const EnvelopeRecord& r, std::string_view item_id, std::span<const std::uint8_t, 32> secret) {
  crypto::SecretArray<kSealedPlain> plain;
  std::copy_n(r.envelope_key.data(), 32, plain.data());
  std::copy_n(r.session_id.data(), 16, plain.data() + 32);
  std::copy_n(r.file_id.data(), 16, plain.data() + 48);
  std::array<std::uint8_t, crypto::aead::kNonceLen> nonce{};
  if (!crypto::os_random().fill(nonce)) return {};
  const auto sealed = crypto::aead::seal(seal_key(secret), nonce, seal_aad(item_id), plain.span());
  return encoding::base64_encode(crypto::concat(nonce, sealed));
}

// The length is checked before any slicing, and the envelope is filled only once the seal has
// opened, so a false result leaves it untouched.
bool open_keys(std::string_view text, std::string_view item_id, std::span<const std::uint8_t, 32> secret,
               EnvelopeRecord& r) {
  auto raw = encoding::base64_decode(text);
  if (!raw || raw->size() != crypto::aead::kNonceLen + kSealedPlain + crypto::aead::kTagLen) return false;
  std::array<std::uint8_t, crypto::aead::kNonceLen> nonce{};
  std::copy_n(raw->begin(), nonce.size(), nonce.begin());
  auto plain = crypto::aead::open(seal_key(secret), nonce, seal_aad(item_id),
                                  std::span<const std::uint8_t>(*raw).subspan(nonce.size()));
  if (!plain || plain->size() != kSealedPlain) return false;
  r.envelope_key = crypto::SecretKey32(std::span<const std::uint8_t, 32>(plain->data(), 32));
  r.session_id = SecretId16(std::span<const std::uint8_t, 16>(plain->data() + 32, 16));
  r.file_id = SecretId16(std::span<const std::uint8_t, 16>(plain->data() + 48, 16));
  return true;
}

// Throws when the key is absent or holds another type; loading relies on that to reject a damaged
// record.
template <class T>
T take(const json& doc, const char* key) {
  return doc.at(key).get<T>();
}

}  // namespace

UploadJournal::UploadJournal(std::shared_ptr<StorageBackend> storage, std::filesystem::path dir)
    : storage_(std::move(storage)), dir_(std::move(dir)) {}

std::filesystem::path UploadJournal::path_of(const std::string& item_id, std::string_view ext) const {
  return dir_ / (item_id + std::string(ext));
}

Status UploadJournal::write_record(const std::string& item_id, const std::string& text) {
  if (auto w = storage_->write_atomic(path_of(item_id, ".json"), text); !w)
    return fail(ErrorKind::Io, "write mailbox upload journal: {}", w.error().message());
  return {};
}

Status UploadJournal::add(const JournalEntry& e, std::span<const std::uint8_t, 32> local_secret) {
  if (!plain_name(e.item_id))
    return fail(ErrorKind::Io, "write mailbox upload journal: item id {} is not a plain file name", e.item_id);
  const std::string keys = seal_keys(e.envelope, e.item_id, local_secret);
  if (keys.empty()) return fail(ErrorKind::Internal, "write mailbox upload journal: no random bytes for its seal");
  json doc{{"v", 1},
           {"item_id", e.item_id},
           {"to_account", e.to_account},
           {"to_device", e.to_device},
           {"expires_at", e.expires_at},
           {"source", e.envelope.source.string()},
           {"start_offset", e.envelope.start_offset},
           {"length", e.envelope.length},
           {"block_size", e.envelope.block_size},
           {"wire_size", e.envelope.wire_size},
           {"envelope_hash", e.envelope.envelope_hash},
           {"keys", keys},
           {"tag",
            {{"transfer_id", e.tag.transfer_id},
             {"file_id", e.tag.file_id},
             {"file_name", e.tag.file_name},
             {"file_size", e.tag.file_size},
             {"peer_account", e.tag.peer_account},
             {"peer_device", e.tag.peer_device},
             {"started_at", e.tag.started_at}}}};
  if (auto d = storage_->create_dir_all(dir_); !d)
    return fail(ErrorKind::Io, "write mailbox upload journal: {}", d.error().message());
  // Block 0 goes to disk before the record because loading looks for ".json" files. A process
  // killed between the two writes leaves a lone block that loading passes over, not a record
  // lacking its block.
  if (auto w = storage_->write_atomic(path_of(e.item_id, ".b0"), e.envelope.block0_content); !w)
    return fail(ErrorKind::Io, "write mailbox upload journal: {}", w.error().message());
  doc["acked"] = e.acked;
  // Text that is not valid UTF-8 gets replacement characters here, where the default handler would
  // throw.
  const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  if (auto w = write_record(e.item_id, text); !w) {
    // Without its record the block could not be resumed, so it goes too; the write error is what
    // the caller hears.
    std::error_code ignored;
    std::filesystem::remove(path_of(e.item_id, ".b0"), ignored);
    return w;
  }
  (*records_.lock())[e.item_id] = text;
  return {};
}

void UploadJournal::set_acked(const std::string& item_id, std::uint32_t acked) {
  std::string text;
  {
    auto records = records_.lock();
    auto it = records->find(item_id);
    // An item not in memory, such as one already removed, is left alone, so a late acknowledgement
    // finding it gone writes no new record.
    if (it == records->end()) return;
    json doc = json::parse(it->second, nullptr, false);
    if (doc.is_discarded()) return;
    doc["acked"] = acked;
    it->second = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    text = it->second;
  }
  // Written after the lock is released, so a slow disk does not hold up work on other items'
  // records.
  if (auto w = write_record(item_id, text); !w)
    log::debug(kJournalTarget, {{"item", item_id}, {"error", w.error().display()}},
               "mailbox upload journal not brought up to date; a resume resends more blocks");
}

// The text in memory goes even for an id that is no plain name, but files are deleted only for a
// plain one. Files already gone are no error.
void UploadJournal::remove(const std::string& item_id) {
  records_.lock()->erase(item_id);
  if (!plain_name(item_id)) return;
  std::error_code ignored;
  std::filesystem::remove(path_of(item_id, ".json"), ignored);
  std::filesystem::remove(path_of(item_id, ".b0"), ignored);
}

// A folder that cannot be listed gives an empty result. A record sealed under a different local
// secret counts as unreadable, so calling this with the wrong secret deletes the record and its
// block.
std::vector<JournalEntry> UploadJournal::load(std::span<const std::uint8_t, 32> local_secret) {
  std::vector<JournalEntry> out;
  auto listed = storage_->list_dir(dir_);
  if (!listed) return out;
  for (const auto& entry : *listed) {
    const std::string name = entry.path.filename().string();
    if (!name.ends_with(".json")) continue;
    // Five is the length of ".json": "ab12.json" gives item "ab12".
    const std::string item = name.substr(0, name.size() - 5);
    auto drop = [&](std::string_view why) {
      log::warn(kJournalTarget, {{"item", item}, {"why", std::string(why)}},
                "dropping a mailbox upload record that does not read; its item stays unfinished on the server "
                "until it expires");
      remove(item);
    };
    if (!plain_name(item)) continue;
    auto text = storage_->read(path_of(item, ".json"));
    auto block0 = storage_->read(path_of(item, ".b0"));
    if (!text || !block0) {
      drop("a file of it does not read");
      continue;
    }
    const json doc = json::parse(text->begin(), text->end(), nullptr, false);
    JournalEntry e;
    // Missing fields, wrong types, a foreign id and unopened keys all end in the one handler
    // below, which drops this record and goes on with the next.
    try {
      // The id inside must match the file name, so a renamed record is not taken for another
      // item's.
      if (doc.is_discarded() || take<std::string>(doc, "item_id") != item) throw std::runtime_error("not its record");
      e.item_id = item;
      e.to_account = take<std::string>(doc, "to_account");
      e.to_device = take<std::string>(doc, "to_device");
      e.expires_at = take<std::int64_t>(doc, "expires_at");
      e.envelope.source = take<std::string>(doc, "source");
      e.envelope.start_offset = take<std::uint64_t>(doc, "start_offset");
      e.envelope.length = take<std::uint64_t>(doc, "length");
      e.envelope.block_size = take<std::uint32_t>(doc, "block_size");
      e.envelope.wire_size = take<std::uint64_t>(doc, "wire_size");
      e.envelope.envelope_hash = take<std::string>(doc, "envelope_hash");
      e.acked = take<std::uint32_t>(doc, "acked");
      const json& tag = doc.at("tag");
      e.tag.transfer_id = take<std::string>(tag, "transfer_id");
      e.tag.file_id = take<std::string>(tag, "file_id");
      e.tag.file_name = take<std::string>(tag, "file_name");
      e.tag.file_size = take<std::uint64_t>(tag, "file_size");
      e.tag.peer_account = take<std::string>(tag, "peer_account");
      e.tag.peer_device = take<std::string>(tag, "peer_device");
      e.tag.started_at = take<std::int64_t>(tag, "started_at");
      if (!open_keys(take<std::string>(doc, "keys"), item, local_secret, e.envelope))
        throw std::runtime_error("its keys do not open");
    } catch (const std::exception& ex) {
      drop(ex.what());
      continue;
    }
    // The entry is complete from here on. Its text also goes back into memory, without which later
    // acknowledgements of the resumed item would be ignored.
    e.envelope.block0_content = std::move(*block0);
    (*records_.lock())[item] = std::string(text->begin(), text->end());
    out.push_back(std::move(e));
  }
  return out;
}

// Testing and taking are one step under the lock, so of two threads claiming the same item just
// one gets true.
bool UploadJournal::claim(const std::string& item_id) { return running_.lock()->insert(item_id).second; }

void UploadJournal::release(const std::string& item_id) { running_.lock()->erase(item_id); }

}  // namespace pn::mailbox
