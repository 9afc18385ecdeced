# The embedded front end: builds frontend/ with Vite, then turns the production build into the
# C++ asset table (brotli streams, policy hashes, build identity) of the library
# `brisel_frontend_assets`. Any change under frontend/ rebuilds it.
include_guard(GLOBAL)

find_program(BRISEL_NPM npm)
if(NOT BRISEL_NPM)
  message(FATAL_ERROR "npm is needed to build the front end (scripts/setup installs what is missing)")
endif()
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(BRISEL_BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)

# The tool runs during the build; it is a host program without sanitizers.
add_executable(brisel_embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp)
target_compile_options(brisel_embed_assets PRIVATE -fno-sanitize=all ${BRISEL_WARNINGS})
target_link_options(brisel_embed_assets PRIVATE -fno-sanitize=all)
target_link_libraries(brisel_embed_assets PRIVATE PkgConfig::BRISEL_BROTLI_ENC OpenSSL::Crypto)
set_target_properties(brisel_embed_assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(BRISEL_FRONTEND_SOURCE ${PROJECT_SOURCE_DIR}/frontend)
set(BRISEL_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend-production)
set(BRISEL_FRONTEND_GEN ${CMAKE_BINARY_DIR}/generated/frontend)
file(GLOB_RECURSE brisel_frontend_inputs CONFIGURE_DEPENDS
     ${BRISEL_FRONTEND_SOURCE}/src/* ${BRISEL_FRONTEND_SOURCE}/public/* ${BRISEL_FRONTEND_SOURCE}/*.html)
list(APPEND brisel_frontend_inputs
     ${BRISEL_FRONTEND_SOURCE}/package.json ${BRISEL_FRONTEND_SOURCE}/package-lock.json
     ${BRISEL_FRONTEND_SOURCE}/vite.config.ts ${BRISEL_FRONTEND_SOURCE}/tsconfig.json)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/frontend-production.stamp
  COMMAND ${CMAKE_COMMAND} -E env BRISEL_FRONTEND_OUT=${BRISEL_FRONTEND_DIST} ${BRISEL_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/frontend-production.stamp
  WORKING_DIRECTORY ${BRISEL_FRONTEND_SOURCE}
  DEPENDS ${brisel_frontend_inputs}
  COMMENT "Building the front end"
  VERBATIM)

add_custom_command(
  OUTPUT ${BRISEL_FRONTEND_GEN}/frontend_assets.cpp ${BRISEL_FRONTEND_GEN}/brisel/frontend_assets.hpp
  COMMAND brisel_embed_assets ${BRISEL_FRONTEND_DIST} ${BRISEL_FRONTEND_GEN}
  DEPENDS ${CMAKE_BINARY_DIR}/frontend-production.stamp brisel_embed_assets
  COMMENT "Embedding the front-end build"
  VERBATIM)

add_library(brisel_frontend_assets STATIC ${BRISEL_FRONTEND_GEN}/frontend_assets.cpp)
target_include_directories(brisel_frontend_assets PUBLIC ${BRISEL_FRONTEND_GEN})
target_link_libraries(brisel_frontend_assets PUBLIC brisel_desktop)
