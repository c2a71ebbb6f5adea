/*
 * Checks that threads allocating at the same time stay within kMallocArenas heaps once
 * bound_malloc_arenas has run. A child process sets the bound, keeps eight threads alive after
 * each has allocated, counts the heaps and hands the count back as its exit status, which the
 * parent compares with the limit.
 */
#include "platform/thread/malloc_arenas.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The heaps glibc's malloc_info lists: the main arena and one per thread arena.
int heaps() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* f = ::open_memstream(&text, &size);
  if (f == nullptr) return -1;
  ::malloc_info(0, f);
  // Closing the stream flushes it, and text and size are read only after that; the buffer is then
  // the caller's to free.
  std::fclose(f);
  int n = 0;
  for (std::string_view s(text, size); s.find("<heap nr=") != std::string_view::npos;) {
    // Cutting one character past the start of the match is enough to keep the same tag from being
    // found twice.
    s.remove_prefix(s.find("<heap nr=") + 1);
    ++n;
  }
  std::free(text);
  return n;
}

// Eight threads allocating at once, each alive until all have.
[[noreturn]] void allocate_on_eight_threads() {
  ::unsetenv("MALLOC_ARENA_MAX");
  ::unsetenv("GLIBC_TUNABLES");
  pn::bound_malloc_arenas();
  constexpr int kThreads = 8;
  // The extra party is the main thread. The first meeting proves that all eight blocks are
  // allocated; the second keeps the threads alive until the heaps are counted.
  std::barrier all(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&all] {
      std::vector<char> block(64 * 1024, 1);
      all.arrive_and_wait();
      all.arrive_and_wait();
    });
  }
  all.arrive_and_wait();
  const int n = heaps();
  all.arrive_and_wait();
  for (auto& t : threads) t.join();
  std::_Exit(n);
}

TEST(MallocArenas, ThreadsAllocatingAtOnceShareTheBoundedArenas) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's arenas";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: the arenas this test binary made already are not its.
  EXPECT_EXIT(allocate_on_eight_threads(),
              [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) >= 1 &&
                                      WEXITSTATUS(status) <= pn::kMallocArenas; },
              "");
}

}  // namespace
