// A file system without renameat2's flags, as some network ones are: loaded
// with LD_PRELOAD, it makes renameat2 with any flag fail with EINVAL, as
// such a file system answers, and does a flagless one as renameat.
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return renameat(olddirfd, oldpath, newdirfd, newpath);
}
