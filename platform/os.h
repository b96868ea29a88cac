#pragma once
// Facts about the operating system the program is built for, for code above
// this folder that must follow its conventions.

namespace quorle::platform {

// Paths use "\" as their separator. Rules that rewrite "/" into "\" apply only
// here; elsewhere they would turn an absolute path into a file name.
#ifdef _WIN32
inline constexpr bool windows_paths = true;
#else
inline constexpr bool windows_paths = false;
#endif

}  // namespace quorle::platform
