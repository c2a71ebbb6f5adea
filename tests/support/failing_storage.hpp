#pragma once
// The local file storage, with atomic writes of chosen file names failing
// ("No space left on device") while they are listed, or running a one-shot
// hook just before or just after they happen (moves to a name: just after).

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/posix/file_storage.hpp"

namespace pn::test {

class FailingStorage final : public StorageBackend {
 public:
  explicit FailingStorage(std::filesystem::path root) : inner_(std::move(root)) {}

  void fail_writes_of(const std::string& name) {
    std::lock_guard l(m_);
    failing_.insert(name);
  }
  // `hook` runs once, outside the storage's lock, before the next atomic
  // write of `name`.
  void before_write_of(const std::string& name, std::function<void()> hook) {
    std::lock_guard l(m_);
    hooks_[name] = std::move(hook);
  }
  // `hook` runs once, outside the storage's lock, right after the next
  // atomic write of `name` succeeded.
  void after_write_of(const std::string& name, std::function<void()> hook) {
    std::lock_guard l(m_);
    after_[name] = std::move(hook);
  }
  // `hook` runs once, right after the next move of a file to a name
  // `name` succeeded.
  void after_finalize_to(const std::string& name, std::function<void()> hook) {
    std::lock_guard l(m_);
    after_finalize_[name] = std::move(hook);
  }
  void heal() {
    std::lock_guard l(m_);
    failing_.clear();
  }

  const std::filesystem::path& root() const override { return inner_.root(); }
  std::filesystem::path join(std::string_view name) const override { return inner_.join(name); }
  Result<std::vector<std::uint8_t>> read(const std::filesystem::path& p) override { return inner_.read(p); }
  Result<std::vector<std::uint8_t>> read_regular(const std::filesystem::path& p, std::uint64_t max) override {
    return inner_.read_regular(p, max);
  }
  Result<std::size_t> read_at(const std::filesystem::path& p, std::uint64_t o, std::span<std::uint8_t> b) override {
    return inner_.read_at(p, o, b);
  }
  Status write_at(const std::filesystem::path& p, std::uint64_t o, std::span<const std::uint8_t> b) override {
    return inner_.write_at(p, o, b);
  }
  Result<StorageMetadata> metadata(const std::filesystem::path& p) override { return inner_.metadata(p); }
  Status write_atomic(const std::filesystem::path& p, std::span<const std::uint8_t> b) override {
    std::function<void()> hook;
    {
      std::lock_guard l(m_);
      if (failing_.contains(p.filename().string())) return fail(ErrorKind::Io, "No space left on device");
      if (auto it = hooks_.find(p.filename().string()); it != hooks_.end()) {
        hook = std::move(it->second);
        hooks_.erase(it);
      }
    }
    if (hook) hook();
    auto written = inner_.write_atomic(p, b);
    std::function<void()> after;
    {
      std::lock_guard l(m_);
      if (auto it = after_.find(p.filename().string()); written && it != after_.end()) {
        after = std::move(it->second);
        after_.erase(it);
      }
    }
    if (after) after();
    return written;
  }
  using StorageBackend::write_atomic;
  Status create_dir_all(const std::filesystem::path& p) override { return inner_.create_dir_all(p); }
  Status remove_dir_all(const std::filesystem::path& p) override { return inner_.remove_dir_all(p); }
  Result<std::vector<StorageEntry>> list_dir(const std::filesystem::path& p) override { return inner_.list_dir(p); }
  Result<Placed> finalize(const std::filesystem::path& s, const std::filesystem::path& d) override {
    auto placed = inner_.finalize(s, d);
    std::function<void()> after;
    {
      std::lock_guard l(m_);
      if (auto it = after_finalize_.find(d.filename().string());
          placed && *placed == Placed::Moved && it != after_finalize_.end()) {
        after = std::move(it->second);
        after_finalize_.erase(it);
      }
    }
    if (after) after();
    return placed;
  }

 private:
  platform::posix::FileStorage inner_;
  std::mutex m_;
  std::set<std::string> failing_;
  std::map<std::string, std::function<void()>> hooks_;
  std::map<std::string, std::function<void()>> after_;
  std::map<std::string, std::function<void()>> after_finalize_;
};

}  // namespace pn::test
