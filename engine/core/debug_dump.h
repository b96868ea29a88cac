#pragma once
// A developer's dump of tensors or logits, made only where a *_DUMP variable
// names the file or folder: the one place the engine opens a file to write.

#include <cstdio>

// `path` opened for writing (truncated), or null when it is null, empty or
// cannot be made.
std::FILE* open_debug_dump(const char* path);
