#pragma once
// A value behind its own named mutex. The name is what diagnostics print
// ("roster lock", "busy" in the snapshot) and what a broken-lock panic says.

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace pn {

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    T& get() const { return *value_; }

   private:
    friend class Mutex;
    Guard(std::unique_lock<std::mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  explicit Mutex(std::string_view name) : name_(name) {}
  template <class... Args>
  Mutex(std::string_view name, Args&&... args) : name_(name), value_(std::forward<Args>(args)...) {}

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock() { return Guard(std::unique_lock(mutex_), &value_); }
  std::optional<Guard> try_lock() {
    std::unique_lock l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(std::move(l), &value_);
  }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
  std::mutex mutex_;
  T value_;
};

}  // namespace pn
