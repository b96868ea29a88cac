# Dependencies fetched by scripts/setup into third_party/ (never committed).

set(QUORLE_GGML_DIR ${QUORLE_THIRD_PARTY}/llama/ggml)
if(EXISTS ${QUORLE_GGML_DIR}/CMakeLists.txt)
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
  set(GGML_VULKAN ${QUORLE_VULKAN} CACHE BOOL "" FORCE)
  add_subdirectory(${QUORLE_GGML_DIR} ${CMAKE_BINARY_DIR}/third_party/ggml EXCLUDE_FROM_ALL)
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

find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
