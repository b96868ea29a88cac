# Dependencies fetched by scripts/setup into third_party/ (never committed).

find_package(PkgConfig REQUIRED)
# The CPU backend hands large f32 products to OpenBLAS (patches/ggml-openblas-f32-products.patch),
# whose header it finds through pkg-config; a build without it would be silently slower. The
# library is loaded at start-up with the settings it is to read then: nothing links it.
pkg_check_modules(QUORLE_OPENBLAS REQUIRED openblas)

set(QUORLE_GGML_DIR ${QUORLE_THIRD_PARTY}/llama/ggml)
if(EXISTS ${QUORLE_GGML_DIR}/CMakeLists.txt)
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
  set(GGML_VULKAN ${QUORLE_VULKAN} CACHE BOOL "" FORCE)
  # The tiled CPU matrix multiply (off in a standalone ggml build) takes the products of
  # many columns: encoders and prefill run at several times the speed of the row-by-row dots.
  set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
  # The CPU code is built for the machine that builds it (GGML_NATIVE, ggml's default). A
  # build for other machines sets BUILD_SHARED_LIBS, GGML_BACKEND_DL and
  # GGML_CPU_ALL_VARIANTS instead: ggml then builds one CPU library per instruction-set level
  # (x64, sse42, sandybridge, haswell, skylakex, icelake, zen4 ...) and, when the program
  # calls ggml_backend_load_all, loads the one whose ggml_backend_score is highest for the
  # CPU it runs on.
  # third_party/ is shared read-only, so our changes are applied to a copy in the build tree.
  # The copy is redone when a patch or the fetched version changes.
  file(GLOB QUORLE_GGML_PATCHES ${CMAKE_SOURCE_DIR}/patches/ggml-*.patch)
  list(SORT QUORLE_GGML_PATCHES)
  set(_key "")
  if(EXISTS ${QUORLE_THIRD_PARTY}/ggml.stamp)
    file(READ ${QUORLE_THIRD_PARTY}/ggml.stamp _key)
  endif()
  foreach(p ${QUORLE_GGML_PATCHES})
    file(SHA256 ${p} _h)
    string(APPEND _key "${p}=${_h};")
  endforeach()
  string(SHA256 _key "${_key}")
  set(QUORLE_GGML_SRC ${CMAKE_BINARY_DIR}/third_party/ggml-src)
  set(_stamp ${QUORLE_GGML_SRC}/.quorle-patched)
  set(_have "")
  if(EXISTS ${_stamp})
    file(READ ${_stamp} _have)
  endif()
  if(NOT _have STREQUAL _key)
    message(STATUS "Copying ggml and applying ${CMAKE_SOURCE_DIR}/patches")
    file(REMOVE_RECURSE ${QUORLE_GGML_SRC})
    file(COPY ${QUORLE_GGML_DIR}/ DESTINATION ${QUORLE_GGML_SRC} NO_SOURCE_PERMISSIONS)
    foreach(p ${QUORLE_GGML_PATCHES})
      execute_process(COMMAND patch -p1 --forward --batch --quiet -i ${p}
                      WORKING_DIRECTORY ${QUORLE_GGML_SRC} RESULT_VARIABLE _rc)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "patch ${p} does not apply to ggml")
      endif()
    endforeach()
    file(WRITE ${_stamp} "${_key}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORLE_GGML_PATCHES} ${CMAKE_SOURCE_DIR}/patches)
  add_subdirectory(${QUORLE_GGML_SRC} ${CMAKE_BINARY_DIR}/third_party/ggml EXCLUDE_FROM_ALL)
  set(QUORLE_HAVE_GGML ON)
else()
  message(WARNING "ggml not found in ${QUORLE_THIRD_PARTY}: run scripts/setup")
endif()

set(QUORLE_MINIAUDIO_DIR ${QUORLE_THIRD_PARTY}/llama/vendor/miniaudio)

set(QUORLE_ORT_DIR ${QUORLE_THIRD_PARTY}/onnxruntime)
if(EXISTS ${QUORLE_ORT_DIR}/lib/libonnxruntime.so.1)
  add_library(quorle_onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(quorle_onnxruntime PROPERTIES
    IMPORTED_LOCATION ${QUORLE_ORT_DIR}/lib/libonnxruntime.so.1
    IMPORTED_SONAME libonnxruntime.so.1
    INTERFACE_INCLUDE_DIRECTORIES ${QUORLE_ORT_DIR}/include)
endif()

# Silero-form voice-activity weights (ONNX), used by the engine's tests only.
set(QUORLE_SILERO_VAD_DIR ${QUORLE_THIRD_PARTY}/silero-vad)

find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
