# Helpers shared by every folder of the project.

set(QUORLE_WARNINGS -Wall -Wextra)
# For the sanitizer builds: GCC's may-be-uninitialised guess misfires on instrumented
# library code; clang has no such warning and would warn of the unknown option.
set(QUORLE_NO_MAYBE_UNINITIALIZED $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)

# quorle_library(NAME [SOURCES ...] [DEPS ...]): the folder's static library quorle_NAME.
# Without SOURCES it takes every .cpp/.c of the folder (not of tests/, and not the
# programs' main.cpp / *_main.cpp). Every library is listed in the global property
# QUORLE_LIBRARIES, which the developer tool links whole.
function(quorle_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    list(FILTER A_SOURCES EXCLUDE REGEX "/(main|[a-z_]+_main)\\.cpp$")
  endif()
  set_property(GLOBAL APPEND PROPERTY QUORLE_LIBRARIES quorle_${name})
  if(NOT A_SOURCES)  # a folder whose code has not arrived yet
    add_library(quorle_${name} INTERFACE)
    target_include_directories(quorle_${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(quorle_${name} INTERFACE ${A_PUBLIC_DEPS} ${A_DEPS})
    return()
  endif()
  add_library(quorle_${name} STATIC ${A_SOURCES})
  target_include_directories(quorle_${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(quorle_${name} PRIVATE ${QUORLE_WARNINGS})
  target_link_libraries(quorle_${name} PUBLIC ${A_PUBLIC_DEPS} ${A_DEPS})
endfunction()

# quorle_tests(NAME [SOURCES ...] [DEPS ...] [LABELS ...]): one GoogleTest program from tests/*.cpp,
# each test case registered with CTest.
function(quorle_tests name)
  if(NOT QUORLE_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT A_SOURCES)
    return()
  endif()
  add_executable(${name}_tests ${A_SOURCES})
  target_compile_options(${name}_tests PRIVATE ${QUORLE_WARNINGS})
  target_link_libraries(${name}_tests PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    QUORLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUORLE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The engine's threads spin briefly, as in the programs (platform/thread_waits.h): with
  # libgomp's long spin, side-by-side tests on a loaded machine run out their time.
  gtest_discover_tests(${name}_tests PROPERTIES LABELS "${name};${A_LABELS}" ENVIRONMENT "GOMP_SPINCOUNT=1000"
                       DISCOVERY_TIMEOUT 60)
endfunction()
