#include "platform/thread/malloc_arenas.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pn {
namespace {

// A setting the user made in the environment wins over ours.
[[maybe_unused]] bool set_by_user(const char* variable, const char* tunable) {
  if (std::getenv(variable) != nullptr) return true;
  const char* t = std::getenv("GLIBC_TUNABLES");
  return t != nullptr && std::strstr(t, tunable) != nullptr;
}

}  // namespace

void bound_malloc_arenas() {
#if defined(__GLIBC__)
  if (set_by_user("MALLOC_ARENA_MAX", "glibc.malloc.arena_max")) return;
  ::mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

void fix_malloc_thresholds() {
#if defined(__GLIBC__)
  if (set_by_user("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) return;
  // Either set by hand stops glibc moving both; the trim threshold may have
  // moved already.
  ::mallopt(M_MMAP_THRESHOLD, kMallocMapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kMallocMapThreshold);
#endif
}

}  // namespace pn
