#pragma once
// The data-plane server's upload-session registry: the sessions peers may
// upload into, each prepared file with its token and partial file, the seed
// files an interrupted upload resumes from, each session's transfer key and
// the observers that hear of its progress.
//
// Locks: "server lock" guards the table and is held only to look up, add or
// remove entries; it is never held across file work. Each file's ingest
// state sits behind its own "upload file lock", taken after the table lock
// was released, so a large ingest holds up only its own file. A file's last
// committed position is kept in a small snapshot of its own ("upload file
// progress lock"), so a progress question never waits for an ingest.
// Observers are called with no lock held.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "platform/clock/clock.hpp"
#include "transfer/block_ingest.hpp"
#include "transfer/offered_files.hpp"
#include "transfer/resume_state.hpp"

namespace pn::transports::lan {

inline constexpr std::uint32_t kMaxBlockSize = 4'194'304;

struct ResumePoint {
  std::uint64_t committed_bytes = 0;
  std::uint64_t wire_offset = 0;
  std::uint64_t committed_blocks = 0;
  std::uint32_t block_size = 0;
  friend bool operator==(const ResumePoint&, const ResumePoint&) = default;
};

struct UploadEvent {
  struct SessionOffered {
    std::vector<NearbyFileDesc> files;
    std::map<std::string, std::uint64_t> committed;  // file id (lowercase hex) -> plaintext bytes
    Id16 session_id{};
  };
  struct Progress {
    std::filesystem::path path;
    Id16 session_id{};
    Id16 file_id{};
    ResumePoint point;
  };
  struct Completed {
    std::filesystem::path path;
    std::string file_name;
    Id16 session_id{};
    Id16 file_id{};
  };
  struct Failed {
    std::string message;
    Id16 session_id{};
    Id16 file_id{};
  };
  std::variant<SessionOffered, Progress, Completed, Failed> value;
};

class UploadObserver {
 public:
  virtual ~UploadObserver() = default;
  virtual void on_upload_event(UploadEvent event) = 0;
};

struct SeedPartial {
  std::filesystem::path path;
  std::uint64_t committed_blocks = 0;
  std::uint64_t length = 0;
  std::uint64_t wire_offset = 0;
  std::uint32_t block_size = 0;
};

// What one unauthenticated LAN caller can make the server hold.
struct DataPlaneLimits {
  std::size_t max_connections = 32;
  std::size_t max_sessions = 64;
  // A session nothing was uploaded into, or whose receive ended without
  // being forgotten, goes after this long idle.
  std::chrono::seconds idle_session_expiry{900};
  std::size_t per_source_connections = 8;
  // A connection in its handshake or a request head this long may be
  // closed for a newcomer at the cap.
  std::chrono::milliseconds shed_after{3000};
  // Buffered request bodies of all connections together.
  std::uint64_t buffered_body_bytes = 67'108'864;
  // A request body that comes slower than this (bytes per second) has
  // stalled, like a head that does not come.
  std::uint64_t body_floor = 4096;
};

// A file's ingest state and whether it was finalised, behind its own lock.
struct FileWork {
  explicit FileWork(transfer::block_resume::ResumeState s) : engine(std::move(s)) {}
  transfer::block_resume::ResumeState engine;
  bool finalized = false;
};

struct UploadFile {
  UploadFile(std::string token, NearbyFileDesc desc, transfer::block_resume::ResumeState engine);
  const std::string token;
  const NearbyFileDesc desc;
  const std::filesystem::path partial_path;
  const std::uint64_t block_count;
  Mutex<FileWork> work;
  Mutex<ResumePoint> point{"upload file progress lock"};
  // Under "server lock".
  bool stream_in_flight = false;
};

struct UploadSession {
  std::map<std::string, std::shared_ptr<UploadFile>> files;
  std::map<std::string, SeedPartial> seeds;
  std::optional<std::array<std::uint8_t, 32>> eph_pub;
  // Where the session's peer is (its control wire's address) and who it is.
  std::string peer_host;
  std::string peer_device_id;
  bool offered = false;
  bool uploaded = false;      // an upload reached one of its files
  std::int64_t touched_ms = 0;  // created or last prepared
};

// Events and the observer to hand them to, once every lock is released.
struct PendingEvents {
  std::shared_ptr<UploadObserver> observer;
  std::vector<UploadEvent> events;
  void deliver();
};

struct PrepareOutcome {
  std::string session_id;  // canonical
  std::map<std::string, std::string> tokens;
  PendingEvents events;
};

// An upload's refusal: the code the answer carries (its status follows from
// it) and the engine's message for the log and the Failed event.
struct UploadRefusal {
  std::string code;
  std::string message;
};

// A claimed file of a streamed upload.
struct ArmedStream {
  std::shared_ptr<UploadFile> file;
  std::uint64_t start_index = 0;
  std::uint64_t block_count = 0;
  std::uint32_t block_size = 0;  // effective
  // Blocks committed when the stream was armed: a stream from offset 0
  // re-sends them, and they are neither opened nor written again.
  std::uint64_t committed_at_arm = 0;
  // Where the plaintext of block `start_index` begins in the partial file.
  std::uint64_t start_offset = 0;
  // Opens the stream's frames away from the file's lock.
  std::shared_ptr<const transfer::inband_engine::BlockOpener> opener;
  // Writes them away from it too, ahead of their commits; none for a body
  // of one frame, which its commit writes.
  std::shared_ptr<const transfer::inband_engine::BlockWriter> writer;
};

// How a frame's plaintext was written ahead of its commit: where, and how it went.
struct WrittenAhead {
  std::uint64_t offset = 0;
  Status status;
};

class UploadRegistry {
 public:
  UploadRegistry(std::filesystem::path download_dir, crypto::SecretKey32 default_key, std::shared_ptr<Clock> clock,
                 DataPlaneLimits limits);

  const std::filesystem::path& download_dir() const { return download_dir_; }
  // The directory is made when a file first needs it and removed, with
  // `root` when that is left empty, once no session holds a file.
  void make_dir_on_demand(std::filesystem::path root) { on_demand_root_ = std::move(root); }
  const DataPlaneLimits& limits() const { return limits_; }

  // ---- the handle's operations ----
  bool registry_flag();
  // Both open the session when it is new; false (nothing held) when that
  // would pass the session cap.
  bool set_session_eph(const Id16& session_id, const std::array<std::uint8_t, 32>& eph_pub);
  // The session's peer: its device id and the address its control wire came from.
  void set_session_peer(const Id16& session_id, std::string host, std::string device_id);
  // The device id of a peer a live session of which is at this address.
  std::optional<std::string> peer_at(const std::string& host);
  void set_observer(const Id16& session_id, std::shared_ptr<UploadObserver> observer);
  void clear_observer(const Id16& session_id);
  // Everything of the session goes: its files' handles are closed and their
  // partial files removed, its key wiped, its slot freed.
  void forget_session(const Id16& session_id);
  void set_default_key(const crypto::SecretKey32& key);
  bool set_session_key(const Id16& session_id, const crypto::SecretKey32& key);
  std::optional<crypto::SecretKey32> session_key(const Id16& session_id);
  std::optional<ResumePoint> resume_point(const Id16& session_id, const Id16& file_id);
  Status seed_partial(const Id16& session_id, const Id16& file_id, const std::filesystem::path& path,
                      std::uint64_t committed_blocks);
  std::expected<std::string, std::string> prepare_file(const Id16& session_id,
                                                       const std::array<std::uint8_t, 32>& eph_pub,
                                                       const NearbyFileDesc& desc);
  std::expected<void, std::string> ingest_frames(const Id16& session_id, const Id16& file_id,
                                                 std::string_view token, std::uint64_t offset,
                                                 std::span<const std::uint8_t> body);
  std::expected<std::uint32_t, std::string> arm_stream(const Id16& session_id, const Id16& file_id,
                                                       std::string_view token, std::uint64_t offset);
  void disarm_stream(const Id16& session_id, const Id16& file_id);
  bool capability_flag() const { return true; }
  std::expected<std::filesystem::path, std::string> finalize_file(const Id16& session_id, const Id16& file_id);

  // ---- what the routes call (texts as they came in the request) ----

  // Everything after the body was read as a PrepareUploadBody; the error is
  // the answer's code.
  std::expected<PrepareOutcome, std::string> prepare_upload(const transfer::PrepareUploadBody& body);
  // The buffered upload: its answer (nothing, or the refusal) and the events
  // to deliver either way.
  std::expected<void, UploadRefusal> upload(std::string_view session_id, std::string_view file_id,
                                            std::string_view token, std::uint64_t offset,
                                            std::span<const std::uint8_t> body, PendingEvents& events);
  // Claims the file for a streamed upload and readies its running digest;
  // a body of `body_bytes` longer than one frame also gets a writer, so that
  // its frames can go to the disk ahead of their commits.
  std::expected<ArmedStream, std::string> arm(std::string_view session_id, std::string_view file_id,
                                              std::string_view token, std::uint64_t offset,
                                              std::uint64_t body_bytes = 0);
  void disarm(std::string_view session_id, std::string_view file_id);
  // One frame of a streamed upload as block `index`, which the armed
  // stream's opener opened in place with the verdict `checked`; `ahead` when
  // its writer already wrote it.
  std::expected<void, UploadRefusal> stream_frame(std::string_view session_id, std::string_view file_id,
                                                  const ArmedStream& armed, std::uint64_t index,
                                                  std::span<const std::uint8_t> frame, const Status& checked,
                                                  PendingEvents& events, const WrittenAhead* ahead = nullptr);
  // The end of a streamed body: finalises a complete file.
  std::expected<void, UploadRefusal> stream_end(std::string_view session_id, std::string_view file_id,
                                                PendingEvents& events);

  // Whether any prepare could be taken: a session key is held or the
  // default key is not the all-zero one.
  bool holds_transfer_key();
  // The code an upload into that session, file and token is refused with;
  // nothing when the registry holds them.
  std::optional<std::string> upload_refusal(std::string_view session_id, std::string_view file_id,
                                            std::string_view token);

  // Removes sessions that sat idle past the limit while nothing was
  // uploaded into them or no receive observes them. The count removed.
  std::size_t expire_idle();
  std::size_t session_count();

 private:
  struct State {
    std::map<std::string, UploadSession> sessions;
    std::map<std::string, crypto::SecretKey32> session_keys;
    std::map<std::string, std::shared_ptr<UploadObserver>> observers;
    crypto::SecretKey32 default_key;
    bool flag = false;
  };
  struct Found {
    std::shared_ptr<UploadFile> file;
    std::shared_ptr<UploadObserver> observer;
  };

  // The key a new file of the session is sealed with; none when the session
  // has no key of its own and the default is the all-zero key.
  static std::optional<crypto::SecretKey32> transfer_key_for(State& s, const std::string& sid);
  static std::vector<std::filesystem::path> expire_locked(State& s, std::int64_t now, std::int64_t limit_ms);
  // Under the lock: removes the on-demand directory when no session holds a file.
  void release_idle_dir(State& s);
  // The session's entry, made when it is new and the cap allows.
  UploadSession* open_session(State& s, const std::string& sid);
  // Opens the ingest state of a new file; the error is the answer's code.
  std::expected<std::shared_ptr<UploadFile>, std::string> open_file(const std::string& sid, const Id16& sid_bytes,
                                                                   const std::string& fid_text,
                                                                   const NearbyFileDesc& desc,
                                                                   const crypto::SecretKey32& key,
                                                                   const SeedPartial* seed);
  std::expected<Found, std::string> find(std::string_view sid, std::string_view fid, std::string_view token,
                                         bool mark_uploaded);

  const std::filesystem::path download_dir_;
  std::filesystem::path on_demand_root_;
  const std::shared_ptr<Clock> clock_;
  const DataPlaneLimits limits_;
  Mutex<State> state_;
};

// 32 lowercase hex characters of an id; 16 zero bytes for a text that is not
// exactly 32 hex characters (how upload events name ids).
std::string id_text(const Id16& id);
Id16 id_or_zero(std::string_view text);

}  // namespace pn::transports::lan
