# Warnings for our own code; third-party headers come in as SYSTEM includes.
# GCC 12's flow analysis at -O2 and above reports -Wrestrict, -Wmaybe-uninitialized,
# -Wstringop-overflow, -Wstringop-overread and -Warray-bounds falsely inside std::string and nested std::expected
# (known compiler faults, more of them once sources are combined). They stay warnings in
# optimised builds; the test build (-Og) keeps them as errors.
# -Werror only with BRISEL_WERROR (on in the development presets, off in the release preset).
set(BRISEL_WARNINGS -Wall -Wextra -Wpedantic $<$<BOOL:${BRISEL_WERROR}>:-Werror> -Wno-missing-field-initializers
    $<$<CONFIG:Release>:-Wno-error=restrict -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow
                        -Wno-error=array-bounds -Wno-error=stringop-overread>)

function(brisel_warnings target)
  target_compile_options(${target} PRIVATE ${BRISEL_WARNINGS})
endfunction()

# A program with the web view brings about two hundred shared objects, and at start the dynamic
# loader looks every symbol its relocations name up through them in load order, each library's
# own symbols included. Most of those lookups end in a few libraries, and one of them, the speech
# voice data the web view links (31,000 of the client's 82,000 bindings), loads far down the list:
# naming these first puts them right after the program, which halves the loader's part of the
# start (about 190 to 110 ms for the client on Debian 12). Ordered by how many lookups end in each;
# a library missing from this system is left out, and the program loads as before.
set(BRISEL_LOADER_FIRST
    libflite_cmu_time_awb.so.1 libjavascriptcoregtk-4.1.so.0 libc.so.6 libcrypto.so.3 libglib-2.0.so.0
    libepoxy.so.0 libstdc++.so.6 libgobject-2.0.so.0 libsqlite3.so.0 libwebkit2gtk-4.1.so.0 libgio-2.0.so.0
    libyuv.so.0 libicuuc.so.72 libgtk-3.so.0)

function(brisel_loader_order target)
  set(first)
  foreach(soname IN LISTS BRISEL_LOADER_FIRST)
    foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
      if(EXISTS "${dir}/${soname}")
        list(APPEND first "${dir}/${soname}")
        break()
      endif()
    endforeach()
  endforeach()
  if(first)
    target_link_options(${target} PRIVATE "LINKER:--push-state,--no-as-needed" ${first} "LINKER:--pop-state")
  endif()
endfunction()

# A test executable of one suite, labelled by its kind (unit, integration, gui, e2e):
#   brisel_add_tests(<target> <kind>
#     [SOURCES files...]        default: every .cpp below the calling folder
#     [LIBS targets...]         default: brisel_core (every library of src/)
#     [DEPENDS targets...]      programs the tests start, built first
#     [DEFINITIONS defs...]     extra compile definitions
#     [TIMEOUT seconds]         per test
#     [NO_MAIN])                the suite has a main() of its own
include(GoogleTest)

function(brisel_test_pch_headers target)
  # With BRISEL_TEST_JSON_ONCE the JSON library comes with its value type declared as compiled
  # elsewhere (brisel_test_json); that declaration has to come before any test code.
  set(json <nlohmann/json.hpp>)
  if(BRISEL_TEST_JSON_ONCE)
    set(json "${PROJECT_SOURCE_DIR}/tests/json_instance.hpp")
  endif()
  if(NOT BRISEL_TEST_SHARED_PCH)
    # Each suite precompiles only the test framework (and the JSON declaration above).
    if(NOT BRISEL_TEST_JSON_ONCE)
      set(json)
    endif()
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${json})
    return()
  endif()
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${json} <filesystem>
                            <string> <vector> <map> <optional> <chrono> <thread> <future> <fstream> <functional>)
endfunction()

# What every test source is compiled with (and so what a shared precompiled header needs).
function(brisel_test_compile_settings target)
  brisel_warnings(${target})
  # A combined source includes the test files, so GCC takes their anonymous-namespace types for
  # types of a header.
  # Some suites' libraries bring -pthread, which defines a macro; every test source has it, so
  # that one precompiled header serves them all.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage> -pthread)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    BRISEL_TEST_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    BRISEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# The JSON library's value type, compiled once for every test executable.
function(brisel_add_test_json)
  if(BRISEL_TEST_JSON_ONCE)
    add_library(brisel_test_json STATIC ${PROJECT_SOURCE_DIR}/tests/json_instance.cpp)
    target_link_libraries(brisel_test_json PUBLIC nlohmann_json::nlohmann_json)
    brisel_test_compile_settings(brisel_test_json)
  endif()
endfunction()

# The precompiled header that every suite shares.
function(brisel_add_test_pch)
  if(NOT BRISEL_TEST_SHARED_PCH)
    return()
  endif()
  set(empty ${CMAKE_CURRENT_BINARY_DIR}/brisel_test_pch.cpp)
  file(WRITE ${empty} "")
  add_library(brisel_test_pch OBJECT ${empty})
  target_link_libraries(brisel_test_pch PRIVATE brisel_core GTest::gtest GTest::gmock)
  brisel_test_compile_settings(brisel_test_pch)
  brisel_test_pch_headers(brisel_test_pch)
endfunction()

function(brisel_add_tests target kind)
  cmake_parse_arguments(T "NO_MAIN" "TIMEOUT" "SOURCES;LIBS;DEPENDS;DEFINITIONS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB_RECURSE T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT T_LIBS)
    set(T_LIBS brisel_core)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(TARGET brisel_test_json)
    target_link_libraries(${target} PRIVATE brisel_test_json)
  endif()
  if(NOT T_NO_MAIN)
    target_link_libraries(${target} PRIVATE GTest::gtest_main)
  endif()
  brisel_test_compile_settings(${target})
  target_compile_definitions(${target} PRIVATE ${T_DEFINITIONS})
  # The test framework's and the JSON library's headers are the heaviest part of most test files.
  # Every suite on a library layer shares one precompiled header: it holds no header of ours, and
  # the flags by which the layer suites differ (the desktop layer's -fno-sanitize=vptr, include
  # folders) leave it valid for them, while the base layer's definitions, which every layer has,
  # must be there. GCC refuses a header that does not fit (-Winvalid-pch is an error here). Suites
  # on no layer make their own.
  set(on_layer FALSE)
  get_property(layers GLOBAL PROPERTY BRISEL_LIBRARY_TARGETS)
  foreach(layer ${layers})
    if(layer IN_LIST T_LIBS)
      set(on_layer TRUE)
    endif()
  endforeach()
  if(on_layer AND TARGET brisel_test_pch)
    target_precompile_headers(${target} REUSE_FROM brisel_test_pch)
  else()
    brisel_test_pch_headers(${target})
  endif()
  # Test files are combined twelve at a time, which makes most suites one source: each header and
  # template is then compiled once per suite rather than once per file.
  if(BRISEL_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 12)
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Contained runs start the keeper program beside the executable.
  if(TARGET brisel-keeper)
    add_dependencies(${target} brisel-keeper)
  endif()
  foreach(dep ${T_DEPENDS})
    if(TARGET ${dep})
      add_dependencies(${target} ${dep})
    endif()
  endforeach()
  set(props LABELS ${kind})
  # A desktop or page test runs a client, a display and often a browser: it counts as two of
  # the parallel test slots, so that extra slots for the tests that mostly wait (scripts/test)
  # never run more of these at once than there are cores.
  if(kind STREQUAL "e2e" OR kind STREQUAL "gui")
    list(APPEND props PROCESSORS 2)
  endif()
  if(T_TIMEOUT)
    list(APPEND props TIMEOUT ${T_TIMEOUT})
  endif()
  # The listing runs when ctest starts, one executable after another; on a machine busy with
  # builds it can take long, and a listing that runs out of time fails the whole run.
  gtest_discover_tests(${target} PROPERTIES ${props} DISCOVERY_TIMEOUT 600 DISCOVERY_MODE PRE_TEST)
endfunction()

# One test executable per folder under tests/<kind>/<suite>/ without a CMakeLists.txt of its own.
# A suite named after a layer links only that layer, so it builds while other layers change; a
# suite with a list BRISEL_SUITE_LINKS_<kind>_<suite> links only those libraries (and what they
# link); every other suite links all of them (brisel_core).
function(brisel_test_suite kind suite)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${kind}/${suite})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(lib brisel_core)
  if(suite STREQUAL "core")
    set(lib brisel_base)
  elseif(suite STREQUAL "platform" OR suite STREQUAL "desktop")
    set(lib brisel_${suite})
  elseif(DEFINED BRISEL_SUITE_LINKS_${kind}_${suite})
    set(lib ${BRISEL_SUITE_LINKS_${kind}_${suite}})
  endif()
  brisel_add_tests(${suite}_${kind}_tests ${kind} SOURCES ${sources} LIBS ${lib})
endfunction()

# Standard headers that nearly every source of the library includes.
set(BRISEL_STD_PCH_HEADERS <algorithm> <array> <atomic> <cerrno> <chrono> <cstdint> <cstring> <expected>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
    <string_view> <thread> <unordered_map> <utility> <variant> <vector>)

# A library layer's precompiled header: the standard headers above and the heavy third-party headers
# given, never a header of our own (a change to one would rebuild the whole layer).
function(brisel_src_pch target)
  if(BRISEL_SRC_PCH)
    target_precompile_headers(${target} PRIVATE ${BRISEL_STD_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

# A layer whose compile flags agree with another's (the same definitions, -pthread, the same
# sanitizers) uses that layer's precompiled header instead of building one of its own. GCC refuses
# a header built with other flags (-Winvalid-pch, an error here), so a mismatch fails the build.
function(brisel_src_pch_from target from)
  if(BRISEL_SRC_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()

# Combined sources from written lists:
#   brisel_unity_group(<target> <group> files...)
# Files are given relative to the folder that calls this. Only files named in a group are combined;
# every other source of the target (a file added later, say) builds on its own, so a new file can
# never bring a name clash into a combined source. A named file that no longer exists is skipped.
function(brisel_unity_group target group)
  if(NOT BRISEL_UNITY_SRC)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(members)
  foreach(f ${ARGN})
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(EXISTS ${abs} AND (abs IN_LIST sources OR f IN_LIST sources))
      list(APPEND members ${abs})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A combined source includes the files, so GCC takes their anonymous-namespace types for types of
  # a header.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  set_source_files_properties(${members} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
endfunction()
