/*
 * Keeps the account's installed rotation records on disk, with the newest roster version applied
 * and the hex public keys those rotations retired. Opening reads the file into one mutex-guarded
 * state, or starts empty and marks the store unreadable when the contents cannot be used. An
 * install checks a record against the epoch held here, then stores it before the key store
 * changes, so an interrupted install can be finished from the last record and last retired key.
 * The query methods return copies taken under the lock.
 */
#include "identity/rotation_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "domain/crypto/encoding.hpp"
#include "domain/record/record.hpp"
#include "domain/record/store_file.hpp"
#include "identity/manager.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/fs/private_file.hpp"

template <>
struct pn::record::Describe<pn::RotationFile::Epoch> {
  using R = pn::RotationFile::Epoch;
  static constexpr auto record = make_record<R>("VersionedField", required("value", &R::value),
                                                required("rev", &R::rev), required("ts", &R::ts),
                                                required("writer", &R::writer));
};

template <>
struct pn::record::Describe<pn::RotationFile> {
  using R = pn::RotationFile;
  // The quoted names are the stored keys, so renaming one makes existing files fail to decode. A
  // file without "retired" still loads with an empty list, and finish_interrupted_install then has
  // nothing to finish.
  static constexpr auto record = make_record<R>("RotationFile", required("epoch", &R::epoch),
                                                required("records", &R::records), defaulted("retired", &R::retired));
};

namespace pn {

namespace {

// The length is given explicitly because the header ends in a zero byte, which a plain literal
// conversion would cut off, leaving 5 bytes.
constexpr std::string_view kHeader{"PNRT\x01\x00", 6};
std::atomic<std::uint64_t> g_temp_counter{0};

rotation::codec::VersionedU64 versioned(const control::WireVersioned<std::uint64_t>& w) {
  return {w.value, w.rev, w.ts, w.writer};
}

Result<RotationFile> decode(std::string_view bytes) {
  if (bytes.size() < 6 || bytes.substr(0, 6) != kHeader) return fail(ErrorKind::Internal, "rotation store: bad magic");
  auto file = record::read<RotationFile>(bytes.substr(6));
  if (!file) return fail(ErrorKind::Internal, "rotation store: {}", file.error().display());
  return std::move(*file);
}

}  // namespace

RotationStore::RotationStore(std::filesystem::path path, RotationFile state) : path_(std::move(path)) {
  *state_.lock() = std::move(state);
}

// Lets open and empty return a store by value. Only the state is taken under the source's lock, so
// no other thread may be using the source.
RotationStore::RotationStore(RotationStore&& o) noexcept : path_(std::move(o.path_)), readable_(o.readable_) {
  *state_.lock() = std::move(*o.state_.lock());
}

RotationStore RotationStore::empty(const std::filesystem::path& data_dir, std::string device_id) {
  RotationFile f;
  f.epoch.writer = std::move(device_id);
  return RotationStore(data_dir / std::string(kRotationsFile), std::move(f));
}

Result<RotationStore> RotationStore::open(const std::filesystem::path& data_dir, const IdentityManager& identity) {
  auto device_id = identity.device_id();
  if (!device_id) return fail(PnError::no_account());
  auto store = empty(data_dir, *device_id);
  auto bytes = fs_util::read_file(store.path_);
  // A missing file is a normal first start, unlike other read errors, which are handled below like
  // damaged contents.
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) {
    // A copy set aside earlier, with nothing installed since: still unknown.
    auto aside = store.path_;
    aside += ".corrupt";
    std::error_code ec;
    store.readable_ = !std::filesystem::exists(std::filesystem::symlink_status(aside, ec));
    return store;
  }
  Result<RotationFile> file =
      bytes ? decode(*bytes) : Result<RotationFile>(fail(ErrorKind::Io, "rotation store: {}", bytes.error().message()));
  if (!file) {
    log::warn(log_targets::svc_account, "rotation store unreadable, starting empty: {}", file.error().display());
    (void)record::set_aside_damaged(store.path_, "rotation store rotations.bin is damaged");
    // The caller still gets a usable empty store; this flag is what tells it that earlier
    // rotations may be unknown.
    store.readable_ = false;
    return store;
  }
  *store.state_.lock() = std::move(*file);
  return store;
}

std::string RotationStore::encode(const RotationFile& file) { return std::string(kHeader) + record::write(file); }

rotation::codec::VersionedU64 RotationStore::epoch() const {
  auto s = state_.lock();
  return {s->epoch.value, s->epoch.rev, s->epoch.ts, s->epoch.writer};
}

std::set<std::string> RotationStore::removed_device_ids() const {
  std::set<std::string> out;
  auto s = state_.lock();
  for (const auto& r : s->records) {
    std::string id = r.removed_device_id;
    for (auto& c : id)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Ids are lower-cased because a record keeps the spelling it arrived with: "AB12" and "ab12"
    // become one entry.
    out.insert(std::move(id));
  }
  return out;
}

std::vector<crypto::PublicKey32> RotationStore::account_key_chain(const crypto::PublicKey32& current) const {
  std::vector<crypto::PublicKey32> chain{current};
  auto s = state_.lock();
  // Newest first: with A then B retired and C current, the chain is C, B, A. Undecodable or
  // repeated keys are skipped.
  for (auto it = s->retired.rbegin(); it != s->retired.rend(); ++it) {
    auto key = encoding::from_hex_array<32>(*it);
    if (!key) continue;
    if (std::find(chain.begin(), chain.end(), *key) == chain.end()) chain.push_back(*key);
  }
  return chain;
}

std::vector<control::AccountRotateWire> RotationStore::records_newer_than(
    const rotation::codec::VersionedU64& version) const {
  std::vector<control::AccountRotateWire> out;
  auto s = state_.lock();
  for (const auto& r : s->records) {
    // Stored order is kept, since install_rotation checks each record against the epoch the one
    // before it left. A record at exactly `version` is left out.
    if (rotation::codec::strictly_wins(versioned(r.new_roster_version), version)) out.push_back(r);
  }
  return out;
}

std::vector<std::string> RotationStore::retired() const { return state_.lock()->retired; }
std::vector<control::AccountRotateWire> RotationStore::records() const { return state_.lock()->records; }

// Calls must not overlap, because the state lock is released before the file is written;
// install_rotation holds the manager's write lock throughout.
Status RotationStore::record_installed(const control::AccountRotateWire& record,
                                       const crypto::PublicKey32& retired_account_pub) {
  std::string bytes;
  {
    auto s = state_.lock();
    const auto& v = record.new_roster_version;
    s->epoch = {v.value, v.rev, v.ts, v.writer};
    s->records.push_back(record);
    s->retired.push_back(encoding::to_hex(retired_account_pub));
    if (s->records.size() > kRotationRecordsKept)
      s->records.erase(s->records.begin(), s->records.end() - static_cast<std::ptrdiff_t>(kRotationRecordsKept));
    // Both lists are trimmed from the front so their last elements stay paired. With 3 records and
    // 4 retired keys, the oldest key goes; fewer keys than records is allowed.
    if (s->retired.size() > s->records.size())
      s->retired.erase(s->retired.begin(), s->retired.end() - static_cast<std::ptrdiff_t>(s->records.size()));
    bytes = encode(*s);
  }
  // The process id and counter keep concurrent writers off the same temporary file, and sharing
  // the target's directory keeps the rename within one filesystem.
  const auto temp = path_.parent_path() / fmt::format("{}.tmp.{}.{}", kRotationsFile, ::getpid(), g_temp_counter++);
  auto r = fs_util::replace_private_file(path_, temp, crypto::as_bytes(bytes));
  if (r) {
    // A whole file is now in place, so a leftover ".corrupt" copy no longer counts: open looks for
    // one only when the file is missing.
    readable_ = true;
    return {};
  }
  const auto text = fs_util::error_text(r.error().error);
  if (r.error().stage == fs_util::WriteStage::Rename) return fail(ErrorKind::Io, "rename rotations: {}", text);
  return fail(ErrorKind::Io, "write rotations: {}", text);
}

}  // namespace pn
