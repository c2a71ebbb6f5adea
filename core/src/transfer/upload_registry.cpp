/*
 * Keeps the receiver's upload sessions and feeds their bodies into per-file ingest engines. A
 * prepare checks the offered description, opens a partial file and hands out a random token; later
 * calls present session, file and token, are looked up under the registry lock, then do their disk
 * work under that file's `work` lock alone. Each file's `point` is a small snapshot with a lock of
 * its own, so progress can be read while a block is being written. Events are gathered while locks
 * are held and delivered after release. The registry lock is never requested while a file's `work`
 * lock is held.
 */
#include "transfer/upload_registry.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/merkle.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/fs/private_file.hpp"
#include "transfer/block_ingest.hpp"

namespace pn::transports::lan {

namespace {

using transfer::block_resume::ResumeState;

// Most significant byte first: 00 40 00 10 gives 4,194,320, a full default block plus its 16-byte
// tag. The caller must have checked that four bytes are there.
std::uint32_t read_be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// The lengths are compared first so that ct_equal is handed spans of equal size. The length itself
// is no secret: open_file makes each token from 16 random bytes, so 32 hex digits.
bool token_matches(std::string_view held, std::string_view given) {
  return held.size() == given.size() && crypto::ct_equal(crypto::as_bytes(held), crypto::as_bytes(given));
}

// ORs the 32 bytes together with no early exit, so the time taken does not tell where the first
// non-zero byte sits.
bool all_zero(const crypto::SecretKey32& key) {
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < 32; ++i) acc |= key.data()[i];
  return acc == 0;
}

// The values follow the field order of ResumePoint: plaintext bytes, sealed bytes, blocks, block
// size. The engine must not move meanwhile, so callers hold the file's `work` lock or, as in the
// constructor, own it alone.
ResumePoint point_of(const ResumeState& s) { return {s.written(), s.wire(), s.committed(), s.effective_block_size()}; }

// The code a receiver reports for a file it cannot save in its download folder.
constexpr std::string_view kCouldNotWriteDownload = "could-not-write-download";

// Splits failures in two for the sender: content that does not match its hashes, and everything
// else, which counts as an I/O failure of this device.
UploadRefusal ingest_refusal(const PnError& e) {
  if (e.kind() == ErrorKind::VerificationFailed) return {"verification-failed", e.message()};
  return {"ingest-io", e.display()};
}

// Whether the block about to be committed keeps the partial file within the
// size the sender declared (and within one block).
bool within_declared(const UploadFile& f, const ResumeState& s, std::uint64_t index, std::uint64_t sealed_len) {
  // Blocks skipped, out of range or too short are the engine's to refuse.
  if (index != s.committed() || index >= s.block_count() || sealed_len < crypto::aead::kTagLen) return true;
  // Cannot wrap: a sealed length shorter than the tag has already returned above.
  const std::uint64_t plain = sealed_len - crypto::aead::kTagLen;
  // With a declared size of 10,000,000 and two default blocks written (8,388,608), the third may
  // hold at most 1,611,392 plaintext bytes; one more is refused.
  return plain <= s.effective_block_size() && s.written() + plain <= f.desc.size;
}

// Best effort: the error code is taken and dropped, so a file that is already gone or cannot be
// removed does not stop the rest.
void remove_files(const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
  }
}

}  // namespace

// The session, observer and key maps are keyed by this text form, so an id given as bytes and one
// parsed from a request meet at the same entry.
std::string id_text(const Id16& id) { return encoding::to_hex(id); }

// Falls back to the zero id instead of failing. The callers here look the session up by the same
// text first, and session keys are made by id_text, so the text they pass is already well formed.
Id16 id_or_zero(std::string_view text) {
  if (text.size() != 32) return Id16{};
  return encoding::from_hex_array<16>(text).value_or(Id16{});
}

// Runs observer code, so call it with no registry or file lock held. With no observer the events
// stay in the list; otherwise the list is emptied, and a second call sends nothing.
void PendingEvents::deliver() {
  if (!observer) return;
  for (auto& e : events) observer->on_upload_event(std::move(e));
  events.clear();
}

// Members are initialised in the order the class declares them, not in the order written here.
// `partial_path` and `block_count` must therefore be declared ahead of `work`, which moves the
// engine away.
UploadFile::UploadFile(std::string t, NearbyFileDesc d, ResumeState engine)
    : token(std::move(t)),
      desc(std::move(d)),
      partial_path(engine.partial_path()),
      block_count(engine.block_count()),
      work("upload file lock", std::move(engine)) {
  // The first snapshot. A seeded file already has committed blocks here, and resume_point must
  // report them before any upload has run.
  auto w = work.lock();
  *point.lock() = point_of(w->engine);
}

// The default key is set in the body because it lives inside the locked state, which has to exist
// first.
UploadRegistry::UploadRegistry(std::filesystem::path download_dir, crypto::SecretKey32 default_key,
                               std::shared_ptr<Clock> clock, DataPlaneLimits limits)
    : download_dir_(std::move(download_dir)), clock_(std::move(clock)), limits_(limits), state_("server lock") {
  state_.lock()->default_key = default_key;
}

// A key set for the session wins over the default. The result is a copy, so it stays valid when
// the map changes. The caller holds the registry lock.
std::optional<crypto::SecretKey32> UploadRegistry::transfer_key_for(State& s, const std::string& sid) {
  if (auto it = s.session_keys.find(sid); it != s.session_keys.end()) return it->second;
  // Anyone on the LAN knows the all-zero key: a session sealed with it would
  // take files from anyone.
  if (all_zero(s.default_key)) return std::nullopt;
  return s.default_key;
}

// Drops idle sessions from the maps and returns the paths of their partial files; deleting those
// is left to the caller, who holds the registry lock.
std::vector<std::filesystem::path> UploadRegistry::expire_locked(State& s, std::int64_t now, std::int64_t limit_ms) {
  std::vector<std::filesystem::path> gone;
  for (auto it = s.sessions.begin(); it != s.sessions.end();) {
    const UploadSession& u = it->second;
    const bool observed = s.observers.contains(it->first);
    // A session that has received an upload and still has an observer stays however long it is
    // idle. For the others the limit is inclusive: touched at 1,000 with a limit of 600,000, a
    // session goes at 601,000 but not at 600,999.
    if ((!u.uploaded || !observed) && now - u.touched_ms >= limit_ms) {
      // Collected before the erase below, which drops the session's references to its files.
      for (const auto& [_, f] : u.files) gone.push_back(f->partial_path);
      log::info(log_targets::wire_lan, {{"session", it->first.substr(0, 8)}},
                "an upload session sat idle past its limit with nothing uploaded or no receive left; it was removed");
      // The key's bytes are wiped by its destructor as it leaves the map.
      s.session_keys.erase(it->first);
      // Both erases by `it->first` must come before the session itself is erased, since that
      // destroys the string they use as key.
      s.observers.erase(it->first);
      // erase hands back the next entry; advancing the erased iterator would be undefined.
      it = s.sessions.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

// Removes the download folder and its on-demand root once no session holds a file. Without an
// on-demand root it does nothing. The partial files must be deleted before the call, or the folder
// is not empty and stays.
void UploadRegistry::release_idle_dir(State& s) {
  if (on_demand_root_.empty()) return;
  for (const auto& [_, u] : s.sessions)
    if (!u.files.empty()) return;
  // Each only when empty: a file not ours stays, and so does its folder.
  std::error_code ec;
  // Inner folder first: where it lies inside the root, the root can only become empty after this.
  // A refusal to remove a non-empty folder lands in `ec` and is ignored.
  std::filesystem::remove(download_dir_, ec);
  std::filesystem::remove(on_demand_root_, ec);
}

// Finds or creates a session; null means the cap is reached even after expiry. An existing session
// is returned without refreshing its idle time. The pointer is good only while the caller holds
// the registry lock.
UploadSession* UploadRegistry::open_session(State& s, const std::string& sid) {
  if (auto it = s.sessions.find(sid); it != s.sessions.end()) return &it->second;
  if (s.sessions.size() >= limits_.max_sessions) {
    // Sessions idle past their limit make room before a newcomer is refused.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.idle_session_expiry).count();
    remove_files(expire_locked(s, clock_->monotonic_ms(), limit));
  }
  // Counted again, because the expiry above may have freed a place.
  if (s.sessions.size() >= limits_.max_sessions) {
    log::warn(log_targets::wire_lan, {{"sessions", std::to_string(s.sessions.size())}},
              "an upload session past the cap was refused");
    return nullptr;
  }
  // The idle clock of a new session starts now; expire_locked would otherwise measure from the
  // field's initial value.
  UploadSession& u = s.sessions[sid];
  u.touched_ms = clock_->monotonic_ms();
  return &u;
}

// Returns the number of partial files given up, not of sessions: expiring one session with three
// files gives 3, and one that never had a file gives 0.
std::size_t UploadRegistry::expire_idle() {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.idle_session_expiry).count();
  std::vector<std::filesystem::path> gone;
  {
    auto s = state_.lock();
    const std::size_t before = s->sessions.size();
    gone = expire_locked(*s, clock_->monotonic_ms(), limit);
    // Compares session counts and not `gone`, because a session without files also leaves the map
    // and may have been the last one.
    if (before == s->sessions.size()) return 0;
    // Files first, then the folder, which can only be removed when empty. Both happen under the
    // lock, so no prepare can place a new partial file in between.
    remove_files(gone);
    release_idle_dir(*s);
  }
  return gone.size();
}

// Looks at the same two sources as transfer_key_for: false means that every session would be
// refused for want of a key.
bool UploadRegistry::holds_transfer_key() {
  auto s = state_.lock();
  return !s->session_keys.empty() || !all_zero(s->default_key);
}

// The same checks in the same order as `find`, but without marking the session as uploaded or
// refreshing its idle time. The answer can be out of date once the lock is released, so the upload
// itself checks again.
std::optional<std::string> UploadRegistry::upload_refusal(std::string_view sid, std::string_view fid,
                                                          std::string_view token) {
  auto s = state_.lock();
  auto it = s->sessions.find(std::string(sid));
  if (it == s->sessions.end()) return "unknown-session";
  auto f = it->second.files.find(std::string(fid));
  if (f == it->second.files.end()) return "unknown-file";
  if (!token_matches(f->second->token, token)) return "invalid-token";
  return std::nullopt;
}

std::size_t UploadRegistry::session_count() { return state_.lock()->sessions.size(); }

// ---- handle operations ----

bool UploadRegistry::registry_flag() { return state_.lock()->flag; }

// Creates the session if needed and overwrites any public key held. From then on a prepare that
// names another key for this session is refused with "eph-mismatch". False when the session cap is
// reached.
bool UploadRegistry::set_session_eph(const Id16& session_id, const std::array<std::uint8_t, 32>& eph_pub) {
  auto s = state_.lock();
  UploadSession* u = open_session(*s, id_text(session_id));
  if (u == nullptr) return false;
  u->eph_pub = eph_pub;
  return true;
}

// Creates the session if needed. At the session cap the peer is dropped, with only the log line of
// open_session to show for it.
void UploadRegistry::set_session_peer(const Id16& session_id, std::string host, std::string device_id) {
  auto s = state_.lock();
  UploadSession* u = open_session(*s, id_text(session_id));
  if (u == nullptr) return;
  u->peer_host = std::move(host);
  u->peer_device_id = std::move(device_id);
}

// Answers with the first matching session in map order. Sessions with the host but no device id
// are passed over, so another session of the same host can still answer.
std::optional<std::string> UploadRegistry::peer_at(const std::string& host) {
  if (host.empty()) return std::nullopt;
  auto s = state_.lock();
  for (const auto& [sid, u] : s->sessions)
    if (u.peer_host == host && !u.peer_device_id.empty()) return u.peer_device_id;
  return std::nullopt;
}

void UploadRegistry::set_observer(const Id16& session_id, std::shared_ptr<UploadObserver> observer) {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // old observer's destructor runs with the registry unlocked.
  std::shared_ptr<UploadObserver> replaced;
  auto s = state_.lock();
  // Observers are keyed apart from sessions, so one can be registered before the session's first
  // prepare. A first registration creates an empty slot here.
  auto& slot = s->observers[id_text(session_id)];
  replaced = std::move(slot);
  slot = std::move(observer);
  // A new attempt's sink hears the offer at its next prepare.
  if (auto it = s->sessions.find(id_text(session_id)); it != s->sessions.end() && slot != replaced)
    it->second.offered = false;
}

// Besides ending the events, this makes the session open to expiry again: without an observer, an
// idle session goes even if it has received uploads.
void UploadRegistry::clear_observer(const Id16& session_id) {
  // Outlives the lock, as in set_observer, so that the observer is not destroyed while the
  // registry is locked.
  std::shared_ptr<UploadObserver> removed;
  auto s = state_.lock();
  if (auto it = s->observers.find(id_text(session_id)); it != s->observers.end()) {
    removed = std::move(it->second);
    s->observers.erase(it);
  }
}

// Removes the session's key, observer and files. The maps are changed in one locked step; closing
// handles and deleting files come after, so other sessions do not wait for the disk.
void UploadRegistry::forget_session(const Id16& session_id) {
  const std::string sid = id_text(session_id);
  std::optional<UploadSession> removed;
  std::shared_ptr<UploadObserver> observer;
  {
    auto s = state_.lock();
    // The key's bytes are wiped by its destructor as it leaves the map.
    s->session_keys.erase(sid);
    if (auto it = s->observers.find(sid); it != s->observers.end()) {
      observer = std::move(it->second);
      s->observers.erase(it);
    }
    if (auto it = s->sessions.find(sid); it != s->sessions.end()) {
      removed = std::move(it->second);
      s->sessions.erase(it);
    }
  }
  // The key and the observer are gone by now even if no session existed; they can be registered
  // without any file having been prepared.
  if (!removed) return;
  std::vector<std::filesystem::path> paths;
  // Copied out because the reset below may destroy the UploadFile objects that hold the paths.
  for (const auto& [_, f] : removed->files) paths.push_back(f->partial_path);
  // The handles close as the last references go (a streamed upload still
  // running holds its file until its frame is in).
  removed.reset();
  remove_files(paths);
  // Locked anew, and release_idle_dir looks at the sessions again: another one may have opened
  // files in the folder while the lock was free.
  auto s = state_.lock();
  release_idle_dir(*s);
}

// Applies to later prepares of sessions without a key of their own. Files already open keep the
// key their engine was given in open_file.
void UploadRegistry::set_default_key(const crypto::SecretKey32& key) { state_.lock()->default_key = key; }

// The session is opened before the key is stored, so that at the cap no key is left behind without
// a session: expiry erases keys only along with their sessions.
bool UploadRegistry::set_session_key(const Id16& session_id, const crypto::SecretKey32& key) {
  auto s = state_.lock();
  const std::string sid = id_text(session_id);
  UploadSession* u = open_session(*s, sid);
  if (u == nullptr) return false;
  // Needed for a session that already existed, whose idle time open_session leaves as it was.
  u->touched_ms = clock_->monotonic_ms();
  s->session_keys.insert_or_assign(sid, key);
  return true;
}

// Gives only a key set for this very session; unlike transfer_key_for it does not fall back to the
// default.
std::optional<crypto::SecretKey32> UploadRegistry::session_key(const Id16& session_id) {
  auto s = state_.lock();
  if (auto it = s->session_keys.find(id_text(session_id)); it != s->session_keys.end()) return it->second;
  return std::nullopt;
}

// Reads the `point` snapshot and not the engine, so a query does not wait for a block that is
// being written. Nothing here creates or refreshes a session.
std::optional<ResumePoint> UploadRegistry::resume_point(const Id16& session_id, const Id16& file_id) {
  auto s = state_.lock();
  auto it = s->sessions.find(id_text(session_id));
  if (it == s->sessions.end()) return std::nullopt;
  const std::string fid = id_text(file_id);
  // An open file wins over a seed. A seed's numbers are those computed by seed_partial, before its
  // blocks are hashed, so the count can shrink once open_file has checked them.
  if (auto f = it->second.files.find(fid); f != it->second.files.end()) return *f->second->point.lock();
  if (auto seed = it->second.seeds.find(fid); seed != it->second.seeds.end())
    return ResumePoint{seed->second.length, seed->second.wire_offset, seed->second.committed_blocks,
                       seed->second.block_size};
  return std::nullopt;
}

// Records where an earlier partial file lies and how much of it counts. Nothing is copied or
// hashed yet: open_file does both when prepare_upload opens the file.
Status UploadRegistry::seed_partial(const Id16& session_id, const Id16& file_id, const std::filesystem::path& path,
                                    std::uint64_t committed_blocks) {
  // Also keeps the modulo and the division below from dividing by zero.
  if (committed_blocks == 0) return fail(ErrorKind::InvalidArgument, "committed_blocks must be > 0");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return fail(ErrorKind::InvalidArgument, "seed partial file: {}",
                std::error_code(errno, std::system_category()).message());
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // Only blocks of equal size can be seeded. 8,388,608 bytes in 2 blocks pass; 10,000,000 bytes in
  // 3 blocks leave a remainder of 1 and are refused.
  if (length == 0 || length % committed_blocks != 0)
    return fail(ErrorKind::InvalidArgument, "seed partial length must be a positive multiple of committed_blocks");
  const std::uint64_t block = length / committed_blocks;
  // The wire offset counts each block with its header and tag: 2 blocks of 4,194,304 give 2 *
  // 4,194,324 = 8,388,648. The block size is clamped to what its 32-bit field can hold.
  SeedPartial seed{path, committed_blocks, length, committed_blocks * (block + transfer::kFrameOverhead),
                   static_cast<std::uint32_t>(std::min<std::uint64_t>(block, UINT32_MAX))};
  auto s = state_.lock();
  UploadSession* u = open_session(*s, id_text(session_id));
  if (u == nullptr) return fail(ErrorKind::Protocol, "too-many-sessions");
  u->seeds.insert_or_assign(id_text(file_id), std::move(seed));
  return {};
}

// Builds the engine for one file and gives it a token, without entering it in the session; the
// caller does that once nothing more can be refused. Errors are the refusal codes for the sender.
// `seed` points into the registry state, so the lock must stay held.
std::expected<std::shared_ptr<UploadFile>, std::string> UploadRegistry::open_file(
    const std::string& sid, const Id16& sid_bytes, const std::string& fid_text, const NearbyFileDesc& desc,
    const crypto::SecretKey32& key, const SeedPartial* seed) {
  // Drawn before any disk work, so a failure here leaves nothing behind.
  auto token_bytes = crypto::random_array<16>();
  if (!token_bytes) return std::unexpected("csprng");
  if (auto ec = fs_util::create_private_directories(download_dir_)) {
    log::warn(log_targets::wire_lan, {{"error", ec.message()}},
              "the partial-file directory could not be made; the prepare is refused");
    return std::unexpected("ingest-io");
  }
  // The name depends only on session and file, so a later open of the same pair meets the same
  // path. Creation never truncates it: without a seed the blocks overwrite from the start, and
  // finalising cuts off stale bytes.
  const std::filesystem::path partial = download_dir_ / fmt::format("{}.{}.part", sid, fid_text);
  std::uint64_t already = 0;
  if (seed != nullptr) {
    std::error_code ec;
    // Works on a copy, so the seed's own file is left as it is. Overwriting is needed because a
    // partial file from an earlier attempt may hold the name.
    std::filesystem::copy_file(seed->path, partial, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      log::warn(log_targets::wire_lan, {{"error", ec.message()}},
                "copying a seed's partial file failed; the prepare is refused");
      return std::unexpected("seed-copy");
    }
    already = seed->committed_blocks;
  }
  transfer::block_resume::ResumeSetup setup;
  setup.block_hashes = desc.block_hashes;
  setup.partial_path = partial;
  setup.session_context = sid_bytes;
  setup.file_id = desc.file_id;
  setup.transfer_key = key;
  setup.expected_sha256 = desc.sha256;
  setup.already_committed = already;
  setup.block_size = desc.block_size;
  auto engine = ResumeState::create(std::move(setup));
  if (!engine) {
    log::debug(log_targets::wire_lan, {{"error", engine.error().display()}},
               "a prepared file's ingest state could not be set up");
    return std::unexpected("engine");
  }
  if (already > 0) {
    // create() takes the number of committed blocks on the caller's word. Each seeded block is
    // hashed here: with 5 blocks and the third differing, 2 stay and 3 are dropped, while a bad
    // first block is an error and refuses the prepare.
    auto dropped = engine->rehash_prefix();
    if (!dropped) {
      log::warn(log_targets::wire_lan, {{"error", dropped.error().display()}},
                "a seeded file's committed prefix failed its re-hash");
      return std::unexpected("seed-prefix-rehash");
    }
    if (*dropped > 0)
      log::info(log_targets::wire_lan, {{"dropped", std::to_string(*dropped)}},
                "a seeded file's committed prefix was shortened to the blocks that still match their hashes");
  }
  return std::make_shared<UploadFile>(encoding::to_hex(*token_bytes), desc, std::move(*engine));
}

// Prepares one file and returns its token. The session entry is created only after the checks and
// open_file have succeeded, so a refusal leaves no empty session to count against the cap.
std::expected<std::string, std::string> UploadRegistry::prepare_file(const Id16& session_id,
                                                                     const std::array<std::uint8_t, 32>& eph_pub,
                                                                     const NearbyFileDesc& desc) {
  const std::string sid = id_text(session_id);
  const std::string fid = id_text(desc.file_id);
  auto s = state_.lock();
  if (auto it = s->sessions.find(sid); it != s->sessions.end()) {
    if (it->second.eph_pub && *it->second.eph_pub != eph_pub) return std::unexpected("eph-mismatch");
    // Preparing a file again returns the token it has, so its committed blocks stay usable. The
    // new description is not looked at.
    if (auto f = it->second.files.find(fid); f != it->second.files.end()) return f->second->token;
  }
  auto key = transfer_key_for(*s, sid);
  if (!key) return std::unexpected("unknown-session");
  // Ties the list of block hashes to the offered root before any block is checked against that
  // list.
  if (crypto::merkle_root(desc.block_hashes) != desc.merkle_root) return std::unexpected("merkle-mismatch");
  if (desc.block_size > kMaxBlockSize) return std::unexpected("block-size");
  // Counts sessions as they are; idle ones are not expired on this path. An existing session
  // passes even at the cap.
  if (!s->sessions.contains(sid) && s->sessions.size() >= limits_.max_sessions) return std::unexpected("too-many-sessions");
  auto file = open_file(sid, session_id, fid, desc, *key, nullptr);
  if (!file) return std::unexpected(file.error());
  auto [it, inserted] = s->sessions.try_emplace(sid);
  UploadSession& session = it->second;
  // A session opened earlier by its key, peer or seed may have no public key yet; the first
  // prepare fixes it.
  if (inserted || !session.eph_pub) session.eph_pub = eph_pub;
  session.touched_ms = clock_->monotonic_ms();
  // Copied before the file pointer is moved into the map.
  std::string token = (*file)->token;
  session.files.insert_or_assign(fid, std::move(*file));
  return token;
}

// ---- the prepare-upload route ----

std::expected<PrepareOutcome, std::string> UploadRegistry::prepare_upload(const transfer::PrepareUploadBody& body) {
  auto sid_bytes = encoding::from_hex_array<16>(body.session_id);
  if (!sid_bytes) return std::unexpected("bad-session-id");
  // The id is written back from its bytes, so that differently written forms of one id cannot
  // become two sessions.
  const std::string sid = id_text(*sid_bytes);
  auto eph_raw = encoding::base64url_decode(body.session_pub_key);
  // The exact size matters: the copy below fills a fixed array of 32 bytes.
  if (!eph_raw || eph_raw->size() != 32) return std::unexpected("bad-eph");
  std::array<std::uint8_t, 32> eph{};
  std::copy(eph_raw->begin(), eph_raw->end(), eph.begin());

  std::vector<std::filesystem::path> expired;
  std::vector<std::filesystem::path> created;
  PendingEvents refused_events;
  bool refused_unwritable = false;
  PrepareOutcome out;
  out.session_id = sid;
  // Every refusal after the expiry goes through here. Expired sessions have already left the maps,
  // so their files would otherwise have no owner to delete them. `created` lists only files opened
  // by this call, never those the session held before.
  auto refuse = [&](std::string code) -> std::unexpected<std::string> {
    remove_files(expired);
    remove_files(created);
    return std::unexpected(std::move(code));
  };
  {
    auto s = state_.lock();
    const auto now = clock_->monotonic_ms();
    // Runs before the lookup below, for two reasons: it may erase the very session being prepared,
    // which would invalidate `existing`, and the places it frees count for the cap.
    expired = expire_locked(*s, now,
                            std::chrono::duration_cast<std::chrono::milliseconds>(limits_.idle_session_expiry).count());
    auto existing = s->sessions.find(sid);
    if (existing != s->sessions.end() && existing->second.eph_pub && *existing->second.eph_pub != eph)
      return refuse("eph-mismatch");
    // The cap first: a session refused its key at the cap answers with the cap's code.
    if (existing == s->sessions.end() && s->sessions.size() >= limits_.max_sessions) {
      log::warn(log_targets::wire_lan, {{"sessions", std::to_string(s->sessions.size())}},
                "a prepare-upload would open an upload session past the cap; it is refused");
      return refuse("too-many-sessions");
    }
    auto key = transfer_key_for(*s, sid);
    if (!key) {
      log::debug(log_targets::wire_lan, {{"session", sid.substr(0, 8)}},
                 "a prepare-upload named a session this device holds no transfer key for; it is refused");
      return refuse("unknown-session");
    }

    // A retried session is served by what this session already holds: its
    // files keep their tokens and their committed blocks.
    std::vector<std::string> held;
    if (existing != s->sessions.end())
      for (const auto& [k, f] : existing->second.files) {
        held.push_back(k);
        out.tokens.insert_or_assign(k, f->token);
      }
    // Newly opened files wait here until the whole offer has been accepted: if the third file is
    // refused, the first two are deleted and the session's file list is unchanged.
    std::vector<std::pair<std::string, std::shared_ptr<UploadFile>>> fresh;
    // Partial files live beside their destination: a download folder that
    // cannot hold them cannot save the files either, and the receiver is told
    // so for each offered file (not left to think the sender went away).
    std::error_code unwritable;
    // An offer without files needs no folder and so cannot fail on it.
    if (!body.files.empty()) unwritable = fs_util::create_private_directories(download_dir_);
    std::vector<NearbyFileDesc> unsaveable;
    for (const transfer::FileDesc& d : body.files) {
      // A file the session already holds keeps its state; its token is in the answer already, and
      // its description is not checked again.
      if (std::find(held.begin(), held.end(), d.file_id) != held.end()) continue;
      auto fid = encoding::from_hex_array<16>(d.file_id);
      if (!fid) return refuse("bad-file-id");
      NearbyFileDesc desc;
      desc.file_id = *fid;
      desc.file_name = d.file_name;
      desc.size = d.size;
      desc.block_size = d.block_size;
      desc.is_text = d.kind == "text";
      desc.block_hashes.reserve(d.block_hashes.size());
      for (const auto& h : d.block_hashes) {
        auto b = encoding::from_hex_array<32>(h);
        if (!b) return refuse("bad-block-hash");
        desc.block_hashes.push_back(*b);
      }
      auto root = encoding::from_hex_array<32>(d.merkle_root);
      if (!root) return refuse("bad-merkle");
      desc.merkle_root = *root;
      if (crypto::merkle_root(desc.block_hashes) != desc.merkle_root) return refuse("merkle-mismatch");
      if (d.block_size > kMaxBlockSize) return refuse("block-size");
      auto sha = encoding::from_hex_array<32>(d.sha256);
      if (!sha) return refuse("bad-sha256");
      desc.sha256 = *sha;
      // The loop goes on without opening anything, so a malformed description still gets its own
      // refusal code and the observer is told of every new file.
      if (unwritable) {
        unsaveable.push_back(std::move(desc));
        continue;
      }
      const SeedPartial* seed = nullptr;
      // `existing` is still valid, because no session has been added or removed since the lookup.
      // The seed pointer lives as long as the lock is held.
      if (existing != s->sessions.end())
        if (auto it = existing->second.seeds.find(d.file_id); it != existing->second.seeds.end()) seed = &it->second;
      auto file = open_file(sid, *sid_bytes, d.file_id, desc, *key, seed);
      if (!file) return refuse(file.error());
      // Noted at once, so that a refusal of a later file deletes this one too.
      created.push_back((*file)->partial_path);
      fresh.emplace_back(d.file_id, std::move(*file));
    }

    if (unwritable) {
      // Only a flag: the events must wait until the registry lock is released.
      refused_unwritable = true;
      log::warn(log_targets::wire_lan, {{"error", unwritable.message()}, {"dir", download_dir_.string()}},
                "the partial-file directory could not be made in the download folder; the prepare is refused");
      if (auto obs = s->observers.find(sid); obs != s->observers.end() && obs->second) {
        refused_events.observer = obs->second;
        UploadEvent::SessionOffered offered;
        offered.session_id = *sid_bytes;
        for (const auto& desc : unsaveable) offered.committed[id_text(desc.file_id)] = 0;
        offered.files = unsaveable;
        // The offer goes ahead of the failures, so that the observer knows the files by the time
        // each one is reported as failed.
        refused_events.events.push_back({std::move(offered)});
        for (const auto& desc : unsaveable)
          refused_events.events.push_back({UploadEvent::Failed{std::string(kCouldNotWriteDownload), *sid_bytes,
                                                                desc.file_id}});
      }
    } else {
      // The point of acceptance: nothing below refuses, so the session may change from here on.
      auto [it, inserted] = s->sessions.try_emplace(sid);
      UploadSession& session = it->second;
      if (inserted || !session.eph_pub) session.eph_pub = eph;
      session.touched_ms = now;
      for (auto& [k, f] : fresh) {
        out.tokens.insert_or_assign(k, f->token);
        session.files.insert_or_assign(k, std::move(f));
      }
      // An observer hears of the offer once, however often the sender retries; set_observer clears
      // the mark when another observer takes over.
      if (!session.offered) {
        session.offered = true;
        if (auto obs = s->observers.find(sid); obs != s->observers.end() && obs->second) {
          UploadEvent::SessionOffered offered;
          offered.session_id = *sid_bytes;
          // In the order the sender offers them (the history lists them so),
          // then any an earlier prepare of the session brought.
          std::vector<UploadFile*> order;
          for (const transfer::FileDesc& d : body.files)
            if (auto it = session.files.find(d.file_id); it != session.files.end()) order.push_back(it->second.get());
          // Compares object addresses, so a file named in this request is not listed twice.
          for (const auto& [_, f] : session.files)
            if (std::find(order.begin(), order.end(), f.get()) == order.end()) order.push_back(f.get());
          for (UploadFile* f : order) {
            offered.files.push_back(f->desc);
            // Reads the snapshot, not the engine: waiting for a file's `work` lock here would hold
            // up the whole registry behind a running ingest.
            offered.committed[id_text(f->desc.file_id)] = f->point.lock()->committed_bytes;
          }
          // Handed to the caller inside the outcome and not delivered here.
          out.events.observer = obs->second;
          out.events.events.push_back({std::move(offered)});
        }
      }
    }
  }
  if (refused_unwritable) {
    // The registry lock is free by now, so the observer may call back into the registry. Nothing
    // was opened in this case; the refusal below only deletes the files of expired sessions.
    refused_events.deliver();
    return refuse(std::string(kCouldNotWriteDownload));
  }
  remove_files(expired);
  return out;
}

// ---- uploads ----

std::expected<UploadRegistry::Found, std::string> UploadRegistry::find(std::string_view sid, std::string_view fid,
                                                                       std::string_view token, bool mark_uploaded) {
  // The shared pointer in the result keeps the file's handle open after the lock is released, even
  // if the session is forgotten while the upload runs.
  auto s = state_.lock();
  auto it = s->sessions.find(std::string(sid));
  if (it == s->sessions.end()) return std::unexpected("unknown-session");
  auto f = it->second.files.find(std::string(fid));
  if (f == it->second.files.end()) return std::unexpected("unknown-file");
  if (!token_matches(f->second->token, token)) return std::unexpected("invalid-token");
  // Only after the token has matched, so that a request with a wrong token neither keeps a session
  // alive nor counts as an upload.
  if (mark_uploaded) {
    it->second.uploaded = true;
    it->second.touched_ms = clock_->monotonic_ms();
  }
  Found out{f->second, nullptr};
  if (auto o = s->observers.find(std::string(sid)); o != s->observers.end()) out.observer = o->second;
  return out;
}

namespace {

// Checks the offset against the committed frames: the first block to ingest.
std::optional<std::uint64_t> start_block(const ResumeState& s, std::uint64_t offset) {
  if (!transfer::check_resume_offset(s.frame_sizes(), offset)) return std::nullopt;
  // Being a frame boundary is not enough: the stream resumes at its committed end or restarts.
  // With three default blocks committed, 4,194,324 and 8,388,648 are boundaries, but only 0 and
  // 12,582,972 are accepted.
  if (offset != 0 && offset != s.wire()) return std::nullopt;
  // A restart begins at block 0 even if blocks are committed; what happens to blocks it already
  // has is the engine's decision.
  return offset == 0 ? 0 : s.committed();
}

// Who is asking. Route keeps the events of a failed body and also answers with a finalise failure.
// Handle drops the events when a block fails, answers with the message as code, and reports a
// finalise failure by its event alone.
enum class BodyMode : std::uint8_t { Route, Handle };

// `answer` starts out as success, so only the failing paths set it.
struct BodyResult {
  std::expected<void, UploadRefusal> answer;
  std::vector<UploadEvent> events;
};

// The frames of one body into the file, one at a time so the progress
// snapshot moves with every block.
BodyResult ingest_body(UploadFile& f, FileWork& w, const Id16& sid, std::uint64_t start,
                       std::span<const std::uint8_t> body, BodyMode mode) {
  BodyResult out;
  const Id16 fid = f.desc.file_id;
  // Moves the snapshot before the event is queued, so resume_point is never behind a Progress
  // event that has been delivered.
  auto progress = [&](const ResumeState& s) {
    const ResumePoint p = point_of(s);
    *f.point.lock() = p;
    out.events.push_back({UploadEvent::Progress{s.partial_path(), sid, fid, p}});
  };
  std::size_t pos = 0;
  std::uint64_t index = start;
  // An empty body skips the loop and still reaches the finalise step, which lets a complete file
  // whose finalising failed be tried again.
  while (pos < body.size()) {
    if (body.size() - pos < 4) {
      out.answer = std::unexpected(UploadRefusal{"truncated-frame-header", "truncated frame header"});
      // Drops the Progress events only. Frames committed earlier in this body stay committed, and
      // the snapshot already shows them, so the sender can resume after them.
      out.events.clear();
      return out;
    }
    // Held in 64 bits so that `n + 4` cannot wrap, even for the largest length a header can state.
    const std::uint64_t n = read_be32(body.data() + pos);
    // Compares with what is left rather than adding to `pos`. With 100 bytes left, a frame may
    // state at most 96.
    if (body.size() - pos - 4 < n) {
      out.answer = std::unexpected(UploadRefusal{"truncated-frame-body", "truncated frame body"});
      out.events.clear();
      return out;
    }
    // Checked before the engine sees the frame, so an oversized block is never written to disk.
    if (!within_declared(f, w.engine, index, n)) {
      out.answer = std::unexpected(UploadRefusal{"truncated-frame-header", "frame larger than its block"});
      out.events.clear();
      return out;
    }
    const std::uint64_t before = w.engine.committed();
    auto r = transfer::inband_engine::ingest_blocks(w.engine, index, body.subspan(pos, static_cast<std::size_t>(n + 4)));
    // Goes by the count and not by the outcome: no event when the block added nothing, and one if
    // it was committed although the call then reported an error.
    if (w.engine.committed() != before) progress(w.engine);
    if (r.kind != transfer::IngestOutcome::Kind::Done) {
      UploadRefusal refusal = r.kind == transfer::IngestOutcome::Kind::Rejected
                                  ? UploadRefusal{"verification-failed", r.message}
                                  : UploadRefusal{"ingest-io", r.message};
      if (mode == BodyMode::Handle) {
        out.events.clear();
        // ingest_frames passes on only the code, so the detailed text has to travel there.
        refusal.code = refusal.message;
      } else {
        out.events.push_back({UploadEvent::Failed{refusal.message, sid, fid}});
      }
      out.answer = std::unexpected(std::move(refusal));
      return out;
    }
    pos += static_cast<std::size_t>(n + 4);
    ++index;
  }
  // `finalized` keeps a body that arrives after completion from hashing the whole file again.
  if (w.engine.complete() && !w.finalized) {
    if (auto fin = transfer::block_resume::finalize_partial_file(w.engine); fin) {
      w.finalized = true;
      out.events.push_back({UploadEvent::Completed{w.engine.partial_path(), f.desc.file_name, sid, fid}});
    } else {
      UploadRefusal refusal = ingest_refusal(fin.error());
      out.events.push_back({UploadEvent::Failed{refusal.message, sid, fid}});
      if (mode == BodyMode::Route) out.answer = std::unexpected(std::move(refusal));
    }
  }
  return out;
}

}  // namespace

// The caller supplies `events` and delivers them after the return, since the file's `work` lock is
// held until then. They are filled on failure too, so deliver them whatever the answer is.
std::expected<void, UploadRefusal> UploadRegistry::upload(std::string_view sid, std::string_view fid,
                                                          std::string_view token, std::uint64_t offset,
                                                          std::span<const std::uint8_t> body, PendingEvents& events) {
  auto found = find(sid, fid, token, true);
  if (!found) return std::unexpected(UploadRefusal{found.error(), found.error()});
  events.observer = found->observer;
  auto w = found->file->work.lock();
  auto start = start_block(w->engine, offset);
  if (!start) return std::unexpected(UploadRefusal{"non-boundary-offset", fmt::format("non-boundary-offset {}", offset)});
  auto r = ingest_body(*found->file, *w, id_or_zero(sid), *start, body, BodyMode::Route);
  for (auto& e : r.events) events.events.push_back(std::move(e));
  return r.answer;
}

std::expected<void, std::string> UploadRegistry::ingest_frames(const Id16& session_id, const Id16& file_id,
                                                               std::string_view token, std::uint64_t offset,
                                                               std::span<const std::uint8_t> body) {
  auto found = find(id_text(session_id), id_text(file_id), token, true);
  if (!found) return std::unexpected(found.error());
  PendingEvents events{found->observer, {}};
  // Lives outside the locked block so that the events can be delivered once the file is unlocked.
  BodyResult r;
  {
    auto w = found->file->work.lock();
    auto start = start_block(w->engine, offset);
    if (!start) return std::unexpected(fmt::format("non-boundary-offset {}", offset));
    r = ingest_body(*found->file, *w, session_id, *start, body, BodyMode::Handle);
  }
  // Leaves before the events are handed over, so after a refusal the observer hears nothing from
  // this call.
  if (!r.answer) return std::unexpected(r.answer.error().code);
  events.events = std::move(r.events);
  events.deliver();
  return {};
}

std::expected<ArmedStream, std::string> UploadRegistry::arm(std::string_view sid, std::string_view fid,
                                                            std::string_view token, std::uint64_t offset,
                                                            std::uint64_t body_bytes) {
  std::shared_ptr<UploadFile> file;
  {
    auto s = state_.lock();
    auto it = s->sessions.find(std::string(sid));
    if (it == s->sessions.end()) return std::unexpected("unknown-session");
    auto f = it->second.files.find(std::string(fid));
    if (f == it->second.files.end()) return std::unexpected("unknown-file");
    if (!token_matches(f->second->token, token)) return std::unexpected("invalid-token");
    // Test and claim happen under one hold of the registry lock, so two requests for the same file
    // cannot both get the stream. The returns up to here have claimed nothing and need no disarm.
    if (f->second->stream_in_flight) return std::unexpected("stream-in-flight");
    f->second->stream_in_flight = true;
    it->second.uploaded = true;
    it->second.touched_ms = clock_->monotonic_ms();
    file = f->second;
  }
  // The claim is held; the checks that read the file's state run under its own lock.
  std::string code;
  // Starts at block 0, offset 0, with the file's block count as the end; the values that depend on
  // the engine are filled in below.
  ArmedStream armed{file, 0, file->block_count, 0};
  {
    auto w = file->work.lock();
    auto start = start_block(w->engine, offset);
    if (!start) {
      code = "non-boundary-offset";
    } else if (auto r = w->engine.rebuild_running_hash(); !r) {
      log::warn(log_targets::wire_lan, {{"error", r.error().display()}},
                "a streamed upload could not rebuild its file's digest");
      code = "stream-arm";
    } else {
      armed.start_index = *start;
      armed.block_size = w->engine.effective_block_size();
      armed.committed_at_arm = w->engine.committed();
      // A position in the plaintext file, not in the sealed stream: after two default blocks it is
      // 8,388,608, while the wire offset is 8,388,648.
      armed.start_offset = *start == 0 ? 0 : w->engine.written();
      armed.opener = std::make_shared<const transfer::inband_engine::BlockOpener>(w->engine);
      // A writer is opened only when the body is longer than one full frame. At the default block
      // size, 4,194,324 bytes go without one and 4,194,325 get one.
      if (body_bytes > std::uint64_t{armed.block_size} + transfer::kFrameOverhead) {
        if (auto writer = transfer::inband_engine::BlockWriter::open(w->engine)) {
          armed.writer = std::move(*writer);
        } else {
          log::warn(log_targets::wire_lan, {{"error", writer.error().display()}},
                    "a streamed upload could not open its file for writing");
          code = "stream-arm";
        }
      }
    }
  }
  // The file's lock has gone out of scope here, which matters because disarm takes the registry
  // lock. Without this release the file would answer "stream-in-flight" from then on.
  if (!code.empty()) {
    disarm(sid, fid);
    return std::unexpected(code);
  }
  return armed;
}

// Does nothing if the session or the file has gone in the meantime, and calling it twice does no
// harm. It takes no token, so only the holder of the claim should call it.
void UploadRegistry::disarm(std::string_view sid, std::string_view fid) {
  auto s = state_.lock();
  auto it = s->sessions.find(std::string(sid));
  if (it == s->sessions.end()) return;
  auto f = it->second.files.find(std::string(fid));
  if (f != it->second.files.end()) f->second->stream_in_flight = false;
}

// Keeps only the block size of what arm prepared. The claim on the file outlasts the call and must
// be given back with disarm_stream.
std::expected<std::uint32_t, std::string> UploadRegistry::arm_stream(const Id16& session_id, const Id16& file_id,
                                                                     std::string_view token, std::uint64_t offset) {
  auto armed = arm(id_text(session_id), id_text(file_id), token, offset);
  if (!armed) return std::unexpected(armed.error());
  return armed->block_size;
}

void UploadRegistry::disarm_stream(const Id16& session_id, const Id16& file_id) {
  disarm(id_text(session_id), id_text(file_id));
}

// Commits one frame that has already been opened; `checked` carries the result of that. With
// `ahead` the plaintext is already in the file and only the commitment is left. `frame` includes
// its 4-byte length header and must be at least that long.
std::expected<void, UploadRefusal> UploadRegistry::stream_frame(std::string_view sid, std::string_view fid,
                                                                const ArmedStream& armed, std::uint64_t index,
                                                                std::span<const std::uint8_t> frame,
                                                                const Status& checked, PendingEvents& events,
                                                                const WrittenAhead* ahead) {
  {
    auto s = state_.lock();
    auto it = s->sessions.find(std::string(sid));
    if (it == s->sessions.end()) return std::unexpected(UploadRefusal{"unknown-file", "the session is gone"});
    auto f = it->second.files.find(std::string(fid));
    // Looked up again for every frame, since the session can be forgotten while the stream runs.
    // The pointers are compared because a file prepared anew under the same id is another object
    // with its own state.
    if (f == it->second.files.end() || f->second != armed.file)
      return std::unexpected(UploadRefusal{"unknown-file", "the file is gone"});
    if (auto o = s->observers.find(std::string(sid)); o != s->observers.end()) events.observer = o->second;
  }
  UploadFile& file = *armed.file;
  const Id16 sid_bytes = id_or_zero(sid);
  auto w = file.work.lock();
  if (!within_declared(file, w->engine, index, frame.size() - 4))
    return std::unexpected(UploadRefusal{"truncated-frame-header", "frame larger than its block"});
  const std::uint64_t before = w->engine.committed();
  auto r = ahead ? transfer::inband_engine::commit_written_block(w->engine, index, ahead->offset, frame, checked,
                                                                ahead->status)
                : transfer::inband_engine::commit_opened_block(w->engine, index, frame, checked);
  // Comes before the error check, so that a block which was committed is reported even if the call
  // failed.
  if (w->engine.committed() != before) {
    const ResumePoint p = point_of(w->engine);
    *file.point.lock() = p;
    events.events.push_back({UploadEvent::Progress{w->engine.partial_path(), sid_bytes, file.desc.file_id, p}});
  }
  if (!r) {
    UploadRefusal refusal = ingest_refusal(r.error());
    events.events.push_back({UploadEvent::Failed{refusal.message, sid_bytes, file.desc.file_id}});
    // The claim on the stream stays set after a refusal; giving it back is up to whoever armed it.
    return std::unexpected(std::move(refusal));
  }
  return {};
}

// Ends a stream by finalising the file if all its blocks are in. It does not release the claim
// made by arm.
std::expected<void, UploadRefusal> UploadRegistry::stream_end(std::string_view sid, std::string_view fid,
                                                              PendingEvents& events) {
  std::shared_ptr<UploadFile> file;
  {
    auto s = state_.lock();
    auto it = s->sessions.find(std::string(sid));
    if (it == s->sessions.end()) return std::unexpected(UploadRefusal{"unknown-file", "the session is gone"});
    auto f = it->second.files.find(std::string(fid));
    if (f == it->second.files.end()) return std::unexpected(UploadRefusal{"unknown-file", "the file is gone"});
    file = f->second;
    if (auto o = s->observers.find(std::string(sid)); o != s->observers.end()) events.observer = o->second;
  }
  const Id16 sid_bytes = id_or_zero(sid);
  auto w = file->work.lock();
  // A stream that stopped early is no error: the committed blocks stay, and the sender can resume
  // from them.
  if (!w->engine.complete() || w->finalized) return {};
  if (auto fin = transfer::block_resume::finalize_partial_file(w->engine); !fin) {
    UploadRefusal refusal = ingest_refusal(fin.error());
    events.events.push_back({UploadEvent::Failed{refusal.message, sid_bytes, file->desc.file_id}});
    return std::unexpected(std::move(refusal));
  }
  // Set only after success, so a failed attempt can be repeated by a later body, stream end or
  // finalize_file.
  w->finalized = true;
  events.events.push_back(
      {UploadEvent::Completed{w->engine.partial_path(), file->desc.file_name, sid_bytes, file->desc.file_id}});
  return {};
}

// Finalises on request and returns the path of the file, still under its partial name, since
// finalising does not rename. The outcome goes to the caller alone; no event is raised.
std::expected<std::filesystem::path, std::string> UploadRegistry::finalize_file(const Id16& session_id,
                                                                               const Id16& file_id) {
  std::shared_ptr<UploadFile> file;
  {
    auto s = state_.lock();
    auto it = s->sessions.find(id_text(session_id));
    if (it == s->sessions.end()) return std::unexpected("unknown-session");
    auto f = it->second.files.find(id_text(file_id));
    if (f == it->second.files.end()) return std::unexpected("unknown-file");
    // The reference keeps the file alive once the registry is unlocked; hashing a large file under
    // that lock would stall every other session.
    file = f->second;
  }
  auto w = file->work.lock();
  // The ingest that committed the last block finalised it already: a second
  // pass would hash the whole file again from disk.
  if (w->finalized) return w->engine.partial_path();
  if (auto fin = transfer::block_resume::finalize_partial_file(w->engine); !fin) return std::unexpected(fin.error().message());
  w->finalized = true;
  return w->engine.partial_path();
}

}  // namespace pn::transports::lan
