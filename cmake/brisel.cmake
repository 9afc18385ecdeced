# Warnings for our own code; third-party headers come in as SYSTEM includes.
# GCC 12 reports -Wrestrict falsely inside std::string at -O2 and above (a known compiler fault),
# so it stays a warning there rather than failing release builds.
set(BRISEL_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers -Wno-error=restrict)

function(brisel_warnings target)
  target_compile_options(${target} PRIVATE ${BRISEL_WARNINGS})
endfunction()

# One test executable per folder under tests/<kind>/<suite>/, labelled by kind.
# A suite may hold a CMakeLists.txt of its own instead (for fakes or extra targets).
include(GoogleTest)
function(brisel_test_suite kind suite)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${kind}/${suite})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target ${suite}_${kind}_tests)
  add_executable(${target} ${sources})
  brisel_warnings(${target})
  # A suite named after a layer links only that layer, so it builds while other layers change.
  set(lib brisel_core)
  if(suite STREQUAL "core")
    set(lib brisel_base)
  elseif(suite STREQUAL "platform" OR suite STREQUAL "desktop")
    set(lib brisel_${suite})
  endif()
  target_link_libraries(${target} PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    BRISEL_TEST_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    BRISEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${target}
    PROPERTIES LABELS ${kind}
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST)
  set(BRISEL_LAST_TEST_TARGET ${target} PARENT_SCOPE)
endfunction()
