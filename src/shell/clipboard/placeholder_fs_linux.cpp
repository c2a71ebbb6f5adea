// The placeholder tree on FUSE 3 (the low-level interface, for interrupts
// and cache invalidation).
#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "commands/launch.hpp"
#include "commands/offload_pool.hpp"
#include "domain/named_mutex.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/thread/os_thread.hpp"
#include "shell/clipboard/placeholder_fs.hpp"

namespace pn::desktop::clipboard {

namespace {

// Enough loop threads that 32 reads waiting for bytes leave room for the
// opens, closes and interrupts beside them.
constexpr unsigned kLoopThreads = 96;

// Nodes refer to one another by inode number, not by pointer, and `children` keeps each name
// unique within its folder. The transparent comparer lets a lookup pass a string_view without
// building a string.
struct Node {
  fuse_ino_t parent = 0;
  std::string name;
  bool folder = false;
  std::string identity;
  std::uint64_t size = 0;
  std::map<std::string, fuse_ino_t, std::less<>> children;
  // The clip whose bytes the kernel may hold in its cache for this file: an
  // unchanged list mounted again for a new clip keeps the file, not its bytes.
  std::optional<std::string> cached_clip;
};

struct Tree {
  std::map<fuse_ino_t, Node> nodes;
  // Numbers go upward from 2 (the root is 1) and are not reused, so a number the kernel still
  // remembers cannot come to mean another file.
  fuse_ino_t next_ino = FUSE_ROOT_ID + 1;
};

// One read waiting for its bytes on a worker, so that an interrupt can be
// answered at once while the worker still waits.
struct PendingRead {
  // Guards the flags and the result. The worker fills `buf` without it, so the loop thread, having
  // sized `buf` beforehand, touches it again only after seeing `done`.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool interrupted = false;
  std::int64_t result = 0;
  std::vector<std::uint8_t> buf;
};

std::string errno_text(int err) { return std::strerror(err); }

// MNT_DETACH takes the mount off the folder at once even while files are open on it; `-z` asks the
// helper for the same lazy unmount.
bool lazy_unmount(const std::filesystem::path& path) {
  if (::umount2(path.c_str(), MNT_DETACH) == 0) return true;
  // Without the right to unmount, the setuid helper can.
  const auto started = pn::desktop::launch::spawn_child({"fusermount3", "-u", "-z", path.string()}, {}, true, false);
  if (!started) return false;
  int status = 0;
  // A signal can break the wait, so EINTR is retried; the helper's exit code then decides the
  // result.
  while (::waitpid(*started, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A mount of a process that died answers ENOTCONN; one of an earlier run
// that still answers is ours too. Either is detached.
void detach_stale(const std::filesystem::path& path) {
  struct stat st {}, parent {};
  const bool broken = ::stat(path.c_str(), &st) != 0 && errno == ENOTCONN;
  // A mount point lies on another device than its parent: path on device 57 and parent on 40 means
  // mounted, both on 40 means a plain folder. A path that does not exist fails both tests and is
  // left alone.
  const bool mounted = !broken && ::stat(path.c_str(), &st) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
                       st.st_dev != parent.st_dev;
  if (!broken && !mounted) return;
  if (lazy_unmount(path)) {
    pn::log::info(log_targets::desktop_lib_clipboard_placeholders, "cfapi: detached a stale mount at {}",
                  path.string());
  } else {
    pn::log::warn(log_targets::desktop_lib_clipboard_placeholders, "cfapi: a stale mount at {} could not be detached",
                  path.string());
  }
}

class FuseTree final : public PlaceholderFs {
 public:
  FuseTree(std::filesystem::path path, std::shared_ptr<PlaceholderReads> reads)
      : path_(std::move(path)), reads_(std::move(reads)) {
    auto tree = tree_.lock();
    // The root is its own parent and has to exist before the first add_folder, which fetches it
    // with operator[] and would otherwise create an empty node that is no folder.
    tree->nodes[FUSE_ROOT_ID] = Node{FUSE_ROOT_ID, "", true, "", 0, {}, {}};
  }

  // The order matters: the exit flag is set first, the unmount then wakes loop threads blocked on
  // the device, and the session is freed only after the join because those threads still use it. A
  // detached tree has already left its folder, so it is not unmounted again.
  ~FuseTree() override {
    if (!session_) return;
    fuse_session_exit(session_);
    if (!detached_.load()) fuse_session_unmount(session_);
    if (loop_ && loop_->joinable()) loop_->join();
    fuse_session_destroy(session_);
  }

  std::expected<void, std::string> mount() {
    static const fuse_lowlevel_ops ops = make_ops();
    // `argv` points into these strings, so they must outlive fuse_session_new; the first stands
    // for the program name. With `default_permissions` the kernel itself checks callers against
    // the modes from attr_of.
    std::vector<std::string> words{"pellun", "-o", "ro,default_permissions,fsname=pellun,subtype=pellun"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    // `this` becomes the user data that self() reads back in each handler, so the object must keep
    // its address while the session lives.
    session_ = fuse_session_new(&args, &ops, sizeof(ops), this);
    fuse_opt_free_args(&args);
    if (!session_) return std::unexpected(std::string("no FUSE session"));
    if (fuse_session_mount(session_, path_.c_str()) != 0) {
      fuse_session_destroy(session_);
      // Cleared so that the destructor does not destroy the session a second time.
      session_ = nullptr;
      return std::unexpected("cannot mount " + path_.string());
    }
    // The loop blocks until the session ends, hence a thread of its own. It captures `this`, which
    // stays valid because the destructor joins it.
    auto loop = pn::spawn_os_thread("pn-fuse-loop", [this] {
      fuse_loop_config* config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_max_threads(config, kLoopThreads);
      fuse_loop_cfg_set_idle_threads(config, 8);
      fuse_session_loop_mt(session_, config);
      fuse_loop_cfg_destroy(config);
    });
    if (!loop) {
      // The mount already succeeded here, but without a loop nobody would answer its requests, so
      // it is taken down again.
      fuse_session_unmount(session_);
      fuse_session_destroy(session_);
      session_ = nullptr;
      return std::unexpected(loop.error().display());
    }
    loop_ = std::move(*loop);
    return {};
  }

  const std::filesystem::path& path() const override { return path_; }

  void detach() override {
    // The exchange lets only the first caller unmount, and the flag also tells the destructor to
    // skip its own unmount.
    if (!detached_.exchange(true)) (void)lazy_unmount(path_);
  }

  void add_folder(std::string_view name) override {
    auto tree = tree_.lock();
    // The reference stays good while the new node is inserted below, since std::map does not move
    // its elements.
    auto& root = tree->nodes[FUSE_ROOT_ID];
    if (root.children.contains(name)) return;
    const fuse_ino_t ino = tree->next_ino++;
    root.children.emplace(std::string(name), ino);
    tree->nodes[ino] = Node{FUSE_ROOT_ID, std::string(name), true, "", 0, {}, {}};
  }

  bool add_file(std::string_view folder, std::string_view name, std::string_view identity,
                std::uint64_t size) override {
    auto tree = tree_.lock();
    auto& root = tree->nodes[FUSE_ROOT_ID];
    const auto dir = root.children.find(folder);
    if (dir == root.children.end()) return false;
    const fuse_ino_t dir_ino = dir->second;
    // A taken name changes nothing: the existing file keeps its identity and size, and no number
    // is used up.
    if (tree->nodes[dir_ino].children.contains(name)) return false;
    const fuse_ino_t ino = tree->next_ino++;
    tree->nodes[dir_ino].children.emplace(std::string(name), ino);
    tree->nodes[ino] = Node{dir_ino, std::string(name), false, std::string(identity), size, {}, {}};
    return true;
  }

  std::vector<std::string> folders() override {
    auto tree = tree_.lock();
    std::vector<std::string> out;
    for (const auto& [name, ino] : tree->nodes[FUSE_ROOT_ID].children) out.push_back(name);
    return out;
  }

  bool remove_folder(std::string_view name) override {
    fuse_ino_t ino = 0;
    {
      auto tree = tree_.lock();
      auto& root = tree->nodes[FUSE_ROOT_ID];
      const auto it = root.children.find(name);
      if (it == root.children.end()) return false;
      ino = it->second;
      root.children.erase(it);
      // Nodes stay known by number: an open file of a removed folder still
      // reads; it just cannot be looked up any more.
      tree->nodes[ino].parent = 0;
    }
    // Sent after the tree lock is released: the kernel may have to wait for a lookup in the root
    // that itself needs that lock.
    if (session_) fuse_lowlevel_notify_inval_entry(session_, FUSE_ROOT_ID, name.data(), name.size());
    return true;
  }

  void drop_cached_pages(std::string_view identity) override {
    fuse_ino_t ino = 0;
    {
      auto tree = tree_.lock();
      // The search does not stop at the first match. Nodes of removed folders stay in the map, so
      // several may carry one identity; the highest number, the newest node, is taken.
      for (const auto& [n, node] : tree->nodes)
        if (!node.folder && node.identity == identity) ino = n;
    }
    if (ino && session_) {
      // Offset 0 with length 0 covers the whole file. A failure comes back as a negated errno, for
      // instance when the kernel does not know the inode.
      const int rc = fuse_lowlevel_notify_inval_inode(session_, ino, 0, 0);
      if (rc == 0) {
        pn::log::info(log_targets::desktop_lib_clipboard_placeholders,
                      "cfapi: {} dehydrated; the next paste re-streams", identity);
      } else {
        pn::log::debug(log_targets::desktop_lib_clipboard_placeholders, "cfapi: {} not dehydrated ({})", identity,
                       errno_text(-rc));
      }
    }
  }

 private:
  static FuseTree& self(fuse_req_t req) { return *static_cast<FuseTree*>(fuse_req_userdata(req)); }

  struct stat attr_of(fuse_ino_t ino, const Node& node) const {
    struct stat st {};
    st.st_ino = ino;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    if (node.folder) {
      st.st_mode = S_IFDIR | (ino == FUSE_ROOT_ID ? 0700 : 0500);
      st.st_nlink = 2;
    } else {
      st.st_mode = S_IFREG | 0400;
      st.st_nlink = 1;
      st.st_size = static_cast<off_t>(node.size);
      // Counted in 512-byte blocks, rounded up: 1000 bytes give 1511 / 512 = 2 blocks, and an
      // empty file gives 0.
      st.st_blocks = static_cast<blkcnt_t>((node.size + 511) / 512);
    }
    return st;
  }

  static fuse_lowlevel_ops make_ops() {
    fuse_lowlevel_ops ops{};
    // Direct reads sent in the background cannot be interrupted: the kernel
    // then waits for them without telling us a reader gave up.
    ops.init = [](void*, fuse_conn_info* conn) { conn->want &= ~static_cast<unsigned>(FUSE_CAP_ASYNC_DIO); };
    ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
      auto& fs = self(req);
      // Both timeouts stay 0 in the zeroed entry, so the kernel asks again for a name instead of
      // relying on an earlier answer, and added or removed folders show at the next lookup.
      fuse_entry_param entry{};
      {
        auto tree = fs.tree_.lock();
        const auto dir = tree->nodes.find(parent);
        const auto child = dir == tree->nodes.end() ? decltype(dir->second.children)::iterator{}
                                                    : dir->second.children.find(std::string_view(name));
        // The folder is tested first, so the default-made iterator of an unknown parent is never
        // compared.
        if (dir == tree->nodes.end() || child == dir->second.children.end()) {
          fuse_reply_err(req, ENOENT);
          return;
        }
        entry.ino = child->second;
        entry.attr = fs.attr_of(child->second, tree->nodes[child->second]);
      }
      fuse_reply_entry(req, &entry);
    };
    ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
      auto& fs = self(req);
      struct stat st {};
      {
        auto tree = fs.tree_.lock();
        const auto it = tree->nodes.find(ino);
        if (it == tree->nodes.end()) {
          fuse_reply_err(req, ENOENT);
          return;
        }
        st = fs.attr_of(ino, it->second);
      }
      fuse_reply_attr(req, &st, 0);
    };
    ops.readdir = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
      auto& fs = self(req);
      // Entries are copied under the lock and packed into the reply after it is released.
      std::vector<std::pair<std::string, struct stat>> entries;
      {
        auto tree = fs.tree_.lock();
        const auto it = tree->nodes.find(ino);
        if (it == tree->nodes.end() || !it->second.folder) {
          fuse_reply_err(req, it == tree->nodes.end() ? ENOENT : ENOTDIR);
          return;
        }
        struct stat dot {};
        dot.st_mode = S_IFDIR;
        entries.emplace_back(".", dot);
        entries.emplace_back("..", dot);
        for (const auto& [name, child] : it->second.children)
          entries.emplace_back(name, fs.attr_of(child, tree->nodes[child]));
      }
      std::vector<char> buf(size);
      std::size_t used = 0;
      // `off` is the index to resume at, since each entry carries its own index plus one. If
      // entries 0 to 2 fit, the last carries 3 and the next call starts at entry 3. Past the end
      // the reply is empty, which tells the kernel the listing is complete.
      for (std::size_t i = static_cast<std::size_t>(off); i < entries.size(); ++i) {
        const std::size_t n = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].first.c_str(),
                                                &entries[i].second, static_cast<off_t>(i + 1));
        // fuse_add_direntry returns the size it needs even when the entry does not fit, and then
        // writes nothing; that entry is left for the next call.
        if (n > size - used) break;
        used += n;
      }
      fuse_reply_buf(req, buf.data(), used);
    };
    ops.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
      auto& fs = self(req);
      std::string identity;
      {
        auto tree = fs.tree_.lock();
        const auto it = tree->nodes.find(ino);
        if (it == tree->nodes.end()) {
          fuse_reply_err(req, ENOENT);
          return;
        }
        if (it->second.folder) {
          fuse_reply_err(req, EISDIR);
          return;
        }
        identity = it->second.identity;
      }
      // Checked before a handle is taken, so a refused open leaves nothing to release.
      if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EACCES);
        return;
      }
      const std::uint64_t handle = fs.next_handle_.fetch_add(1);
      // Called without the tree lock, so an open that takes long does not hold up lookups. The
      // result is 0 or a positive errno, passed on as it is.
      if (const int err = fs.reads_->open(identity, handle); err != 0) {
        fuse_reply_err(req, err);
        return;
      }
      // Cached pages of another clip are dropped at this open.
      const auto clip = fs.reads_->clip_of(handle);
      bool keep = false;
      {
        auto tree = fs.tree_.lock();
        // Looked up again because the lock was released in between.
        if (const auto it = tree->nodes.find(ino); it != tree->nodes.end()) {
          // An open with no clip never keeps the cache, even if none was recorded. Opens under
          // clips A, A, B give drop, keep, drop: the first finds nothing recorded, the second
          // matches, the third differs.
          keep = clip && it->second.cached_clip == clip;
          it->second.cached_clip = clip;
        }
      }
      fi->fh = handle;
      fi->keep_cache = keep ? 1 : 0;
      // When the reply fails, as for an open that was interrupted, the kernel sends no release for
      // it, so the handle is given back here.
      if (fuse_reply_open(req, fi) != 0) fs.reads_->release(handle);
    };
    ops.read = [](fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
      auto& fs = self(req);
      // Shared with the worker, which may still be writing into the buffer after an interrupted
      // read has been answered and this handler has returned.
      auto pending = std::make_shared<PendingRead>();
      pending->buf.resize(size);
      const std::uint64_t handle = fi->fh;
      // If the interrupt came before this registration, libfuse runs the callback right here, so
      // it is not lost; the wait below then sees the flag at once.
      fuse_req_interrupt_func(
          req,
          [](fuse_req_t, void* data) {
            auto* p = static_cast<PendingRead*>(data);
            std::lock_guard lock(p->mutex);
            p->interrupted = true;
            p->cv.notify_all();
          },
          pending.get());
      // The worker holds its own references to the reads and the pending state and never touches
      // the request, which may be answered before it ends.
      auto worker = fs.readers_.submit([reads = fs.reads_, pending, handle, off] {
        const std::int64_t r = reads->read(handle, static_cast<std::uint64_t>(off), pending->buf);
        std::lock_guard lock(pending->mutex);
        pending->result = r;
        pending->done = true;
        pending->cv.notify_all();
      });
      if (!worker) {
        // The callback holds a bare pointer to `pending`, so it is removed before the last
        // reference goes.
        fuse_req_interrupt_func(req, nullptr, nullptr);
        pn::log::warn(log_targets::desktop_lib_clipboard_placeholders, "cfapi: no thread for a hydration ({})",
                      worker.error().display());
        fuse_reply_err(req, EIO);
        return;
      }
      bool done = false;
      std::int64_t result = 0;
      {
        std::unique_lock lock(pending->mutex);
        // The flags are tested under the mutex, so a result or interrupt that arrives before the
        // wait begins still ends it.
        pending->cv.wait(lock, [&] { return pending->done || pending->interrupted; });
        done = pending->done;
        result = pending->result;
      }
      fuse_req_interrupt_func(req, nullptr, nullptr);
      // When both flags are set the finished result wins and the bytes are delivered. Otherwise
      // the reads are told that this handle's reader gave up, and EINTR is answered without
      // waiting for the worker.
      if (!done) {
        fs.reads_->interrupted(handle);
        fuse_reply_err(req, EINTR);
      } else if (result < 0) {
        fuse_reply_err(req, static_cast<int>(-result));
      } else {
        // A result of 0 or more is the number of bytes filled, which may be less than asked for; a
        // negative one is a negated errno, so -EIO was answered as EIO above.
        fuse_reply_buf(req, reinterpret_cast<const char*>(pending->buf.data()), static_cast<std::size_t>(result));
      }
    };
    ops.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
      // Follows each successfully answered open once, when the last descriptor for it is closed,
      // not at each close call.
      self(req).reads_->release(fi->fh);
      fuse_reply_err(req, 0);
    };
    return ops;
  }

  std::filesystem::path path_;
  std::shared_ptr<PlaceholderReads> reads_;
  pn::Mutex<Tree> tree_{"placeholder tree lock"};
  std::atomic<std::uint64_t> next_handle_{1};
  std::atomic<bool> detached_{false};
  // The reads' waits for their bytes, on threads kept for the next read
  // rather than one started per read; a loop thread waits beside each, so
  // there are never more than loop threads.
  pn::desktop::OffloadPool readers_{{.ceiling = kLoopThreads,
                                     .park_for = std::chrono::seconds(10),
                                     .thread_name = "pn-cfapi-hydrate",
                                     .stack_size = 0}};
  // Null before mount() and after a failed one; the destructor and the kernel notifications test
  // it.
  fuse_session* session_ = nullptr;
  std::optional<pn::OsThread> loop_;
};

}  // namespace

std::expected<std::unique_ptr<PlaceholderFs>, std::string> mount_placeholder_fs(
    const std::filesystem::path& path, std::shared_ptr<PlaceholderReads> reads) {
  // Tested first, so a system without usable FUSE gets a clear reason and its folders are left
  // untouched.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return std::unexpected("/dev/fuse: " + errno_text(errno));
  // Comes before the folder is created, because a path under a dead mount answers ENOTCONN and
  // could not be used.
  detach_stale(path);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected("cannot create " + path.string() + ": " + ec.message());
  ::chmod(path.c_str(), 0700);
  auto tree = std::make_unique<FuseTree>(path, std::move(reads));
  // On failure the half-made tree is destroyed on return; mount() has already undone its own steps
  // and left the session null.
  if (auto mounted = tree->mount(); !mounted) return std::unexpected(mounted.error());
  return tree;
}

}  // namespace pn::desktop::clipboard
