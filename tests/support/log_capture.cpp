/*
 * Copies the process's log events into the LogCapture objects alive at that moment. A sink
 * installed during static initialisation walks a registry of live captures, stores the event in
 * each, then hands it to a fallback stack. Constructing a capture enters it in the registry and
 * destroying it takes it out.
 */
#include "support/log_capture.hpp"

#include <cstdlib>
#include <cstdio>
#include <memory>
#include <mutex>

#include "obs/journal/journal.hpp"
#include "obs/log/stack.hpp"

namespace pn::test {

struct LogCapture::Impl {
  mutable std::mutex mutex;
  std::vector<CapturedEvent> events;
};

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<LogCapture::Impl*> active;
};
// Allocated once and never freed, so events logged during static destruction still find the mutex
// and the list.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

class RecordingStack final : public pn::log::Sink {
 public:
  void on_event(const pn::log::Event& e) override {
    {
      // Held for the whole walk, so a destructor cannot free an Impl that is being written to.
      // Locks are taken registry first, then Impl.
      std::lock_guard lock(registry().mutex);
      for (auto* impl : registry().active) {
        std::lock_guard l(impl->mutex);
        impl->events.push_back(CapturedEvent{e.level, std::string(e.target), std::string(e.message), e.fields});
      }
    }
    fallback_.on_event(e);
  }

 private:
  obs::log::FallbackStack fallback_{obs::journal::process_journals()};
};

const bool kInstalled = [] {
  if (!pn::log::install(std::make_shared<RecordingStack>())) {
    std::fputs("log capture: a logging stack was installed before the test's\n", stderr);
    std::abort();
  }
  return true;
}();

}  // namespace

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

LogCapture::LogCapture() : impl_(new Impl()) {
  (void)kInstalled;
  std::lock_guard lock(registry().mutex);
  registry().active.push_back(impl_);
}

LogCapture::~LogCapture() {
  {
    std::lock_guard lock(registry().mutex);
    // Once the pointer is gone from the list, no logging thread can reach it, so the delete can
    // follow outside the lock.
    std::erase(registry().active, impl_);
  }
  delete impl_;
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events;
}

std::vector<CapturedEvent> LogCapture::with_message(std::string_view message) const {
  std::vector<CapturedEvent> out;
  for (auto& e : events())
    if (e.message == message) out.push_back(e);
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->events.clear();
}

}  // namespace pn::test
