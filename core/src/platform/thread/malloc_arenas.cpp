#include "platform/thread/malloc_arenas.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pn {

void bound_malloc_arenas() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t != nullptr && std::strstr(t, "glibc.malloc.arena_max") != nullptr)
    return;
  ::mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

void fix_malloc_thresholds() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return;
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t != nullptr && std::strstr(t, "glibc.malloc.mmap_threshold") != nullptr)
    return;
  // Either set by hand stops glibc moving both; the trim threshold may have
  // moved already.
  ::mallopt(M_MMAP_THRESHOLD, kMallocMapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kMallocMapThreshold);
#endif
}

}  // namespace pn
