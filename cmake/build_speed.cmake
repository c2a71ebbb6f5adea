# What keeps compiling cheap: ccache when the machine has it, lld for the
# large sanitizer links, and precompiled headers for the heavy third-party
# headers (Asio, fmt, spdlog, nlohmann-json, GoogleTest).

option(PN_CCACHE "Compile through ccache when it is installed" ON)
if(PN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(PN_CCACHE_PROGRAM ccache)
  if(PN_CCACHE_PROGRAM)
    # Precompiled headers are cacheable only with these sloppiness settings.
    set(launcher ${CMAKE_COMMAND} -E env
        "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
        ${PN_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
endif()

# GNU ld takes many seconds per sanitizer binary; lld a fraction of that.
option(PN_LLD "Link with lld when it is installed" ON)
if(PN_LLD)
  find_program(PN_LLD_PROGRAM NAMES ld.lld ld.lld-14)
  if(PN_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Units compiled in batches: most of a unit's cost is instantiating the same
# templates (Asio, fmt, json, GoogleTest) again, which a batch pays once.
option(PN_UNITY "Compile sources in batches (unity build)" ON)
set(PN_UNITY_BATCH 12 CACHE STRING "Sources in one unity batch")

# A twelve-source batch with the sanitizers takes up to about 2.5 GB to
# compile (2.9 GB the largest, of the wires), a batch of 24 mostly under
# 2.5 GB and up to 5.4 GB (one of the wires): the compile jobs at once are
# held to what the memory takes, so a machine with many cores and little
# memory does not swap (or kill a job).
cmake_host_system_information(RESULT pn_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
if(PN_UNITY_BATCH GREATER 12)
  set(pn_compile_mib 4096)
else()
  set(pn_compile_mib 2560)
endif()
math(EXPR pn_compile_jobs "${pn_memory_mib} / ${pn_compile_mib}")
if(pn_compile_jobs LESS 1)
  set(pn_compile_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS pn_compile=${pn_compile_jobs})
set(CMAKE_JOB_POOL_COMPILE pn_compile)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# pn_unity(<target>...): each target's sources in batches of neighbours that
# define no file-scope name twice (tools/unity_groups). A source added later
# re-runs the configure step through the globs, and so the grouping.
function(pn_unity)
  if(NOT PN_UNITY)
    return()
  endif()
  # A change to the grouping tool regroups at the next build.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/unity_groups/unity_groups.py)
  foreach(target IN LISTS ARGN)
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    set(paths "")
    foreach(src IN LISTS sources)
      if(src MATCHES "\\.cpp$")
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE abs)
        get_source_file_property(skip ${abs} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
        if(NOT skip AND EXISTS ${abs})
          list(APPEND paths ${abs})
        endif()
      endif()
    endforeach()
    execute_process(
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/unity_groups/unity_groups.py ${PN_UNITY_BATCH} ${paths}
      OUTPUT_VARIABLE groups RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "unity_groups failed for ${target}")
    endif()
    string(REPLACE "\n" ";" groups "${groups}")
    foreach(line IN LISTS groups)
      if(line MATCHES "^([0-9]+) (.+)$")
        set_source_files_properties(${CMAKE_MATCH_2} TARGET_DIRECTORY ${target}
          PROPERTIES UNITY_GROUP "${target}_${CMAKE_MATCH_1}")
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endforeach()
endfunction()

option(PN_PCH "Precompile the heavy third-party headers" ON)

set(PN_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h>)
# The tests' own heavy headers too: the session fixture and the session
# pull in the control message's large variant and most of the core, which
# each test batch instantiated again.
set(PN_PCH_TEST_HEADERS ${PN_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>
  ${PROJECT_SOURCE_DIR}/tests/support/session_fixture.hpp
  ${PROJECT_SOURCE_DIR}/core/src/domain/wire/control/control_message.hpp
  ${PROJECT_SOURCE_DIR}/core/src/runtime/core_session/core_session.hpp)

# The layers above the foundations precompile the foundations' headers that
# most of their batches include too: the error type, the record codec, the
# control message, the log, the async runtime. Parsing them and instantiating
# what they instantiate cost each batch seconds. The foundations themselves
# and the header checks keep the third-party set, so a header that leans on
# one of these without including it still fails its check.
set(PN_PCH_CORE_HEADERS ${PN_PCH_HEADERS}
  "\"domain/pn_error.hpp\"" "\"domain/panic.hpp\"" "\"domain/named_mutex.hpp\""
  "\"domain/crypto/secret.hpp\"" "\"domain/crypto/primitives.hpp\"" "\"domain/crypto/encoding.hpp\""
  "\"domain/crypto/cert_body.hpp\"" "\"domain/record/json_writer.hpp\"" "\"domain/record/json_value.hpp\""
  "\"domain/record/codec.hpp\"" "\"domain/record/record.hpp\"" "\"domain/record/stores.hpp\""
  "\"domain/wire/control/control_message.hpp\"" "\"domain/sm/state_table.hpp\""
  "\"obs/log/log.hpp\"" "\"obs/log/targets.hpp\"" "\"platform/clock/clock.hpp\""
  "\"platform/async_runtime/notify.hpp\"" "\"platform/async_runtime/blocking_pool.hpp\""
  "\"platform/async_runtime/safe_runtime.hpp\"" "\"platform/async_runtime/join_handle.hpp\""
  "\"platform/fs/private_file.hpp\"" "\"ports/storage_listing.hpp\""
  "\"ports/transports/control_transport.hpp\"" "\"identity/cert/device_cert.hpp\"")

# pn_pch(<owner> [TEST|CORE]): <owner> precompiles the common headers (with
# GoogleTest's and the tests' own for TEST, the foundations' for CORE).
function(pn_pch owner)
  if(NOT PN_PCH)
    return()
  endif()
  cmake_parse_arguments(arg "TEST;CORE" "" "" ${ARGN})
  if(arg_TEST)
    target_precompile_headers(${owner} PRIVATE ${PN_PCH_TEST_HEADERS})
  elseif(arg_CORE)
    target_precompile_headers(${owner} PRIVATE ${PN_PCH_CORE_HEADERS})
  else()
    target_precompile_headers(${owner} PRIVATE ${PN_PCH_HEADERS})
  endif()
endfunction()

# The fuzzer's coverage the core's libraries carry in a build with the fuzz
# targets (tests/fuzz): a target that takes one of their precompiled
# headers compiles with it too, or the header does not load.
set(PN_FUZZ_COVERAGE "")
if(PN_FUZZ)
  set(PN_FUZZ_COVERAGE -fsanitize=fuzzer-no-link
      -fsanitize-coverage-allowlist=${PROJECT_SOURCE_DIR}/tests/fuzz/coverage_allowlist.txt)
endif()

# pn_pch_reuse(<target> <owner>): <target> compiles with the same flags as
# <owner>, so it takes <owner>'s precompiled header instead of its own.
# An owner that itself reuses another's header hands that one on.
function(pn_pch_reuse target owner)
  if(PN_PCH)
    get_target_property(from ${owner} PRECOMPILE_HEADERS_REUSE_FROM)
    if(from)
      set(owner ${from})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${owner})
    if(PN_FUZZ_COVERAGE AND owner MATCHES "^pn_core")
      target_compile_options(${target} PRIVATE ${PN_FUZZ_COVERAGE})
    endif()
  endif()
endfunction()
