// Opening a name beneath a directory and never outside it (resolve.cpp).
#ifndef ZIPSTREAM_RESOLVE_H
#define ZIPSTREAM_RESOLVE_H

#include <string>

// Opens `path` relative to the directory `dir` (a descriptor, O_PATH will do) with `flags`
// (O_CLOEXEC is added), resolving every link and ".." so that no step leaves `dir`: an
// absolute path or link, or ".." above `dir`, fails with EXDEV. Returns the descriptor, or
// -1 with errno set (EXDEV, ELOOP, ENOENT, ENOTDIR and the rest of open(2)'s).
int resolvebeneath(int dir, const std::string &path, int flags);

#endif
