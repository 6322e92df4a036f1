#pragma once
// Opening files that a patch names. A name may lead to a named pipe or a device, whose open or
// first read blocks until some other process writes (forever, for a pipe nobody opens), so
// only regular files are read: the open itself never blocks, and anything else is refused.

namespace vek {

// A read-only descriptor (close-on-exec, blocking reads) of `path` when it is a regular file
// after following links; -1 otherwise. Any thread but the audio thread.
int openRegularFile(const char* path);

// Whether `path` leads to a regular file that can be opened for reading.
bool isReadableRegularFile(const char* path);

}  // namespace vek
