/*
 * Opens a dump file in binary mode, without newline translation.
 */
#include "engine/core/debug_dump.h"

std::FILE* open_debug_dump(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  return std::fopen(path, "wb");
}
