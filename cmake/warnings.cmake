# Warnings every target of ours builds with.
add_library(pn_warnings INTERFACE)
target_compile_options(pn_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# With optimisation, g++ 12 pairs Asio's coroutine-frame operator delete with
# the global operator new it inlined past, and warns on every awaitable. The
# sanitizer build still checks real mismatches (alloc-dealloc-mismatch).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(pn_warnings INTERFACE -Wno-mismatched-new-delete)
  # A unity batch puts a header's unnamed-namespace type and a source's class
  # that holds it in one unit; g++ then warns on every such member.
  if(PN_UNITY)
    target_compile_options(pn_warnings INTERFACE -Wno-subobject-linkage)
  endif()
endif()
# Clang reads libstdc++ 12's headers through the precompiled header as if
# they were ours, and C++23 deprecates the temporary buffer std::stable_sort
# uses inside them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(pn_warnings INTERFACE -Wno-deprecated-declarations)
endif()
