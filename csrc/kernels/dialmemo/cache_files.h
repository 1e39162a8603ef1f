// File operations of the tuning cache: reading a file that may be damaged,
// special or shared, and replacing it under a lock so that concurrent
// processes merge instead of overwriting each other.
//
// Paths are file-system bytes (os.fsencode). Failures raise the interpreter's
// OSError (the errno subclass, with the path) as py::error_already_set.
#pragma once

#include <optional>
#include <string>

#include "runtime/runtime.h"

namespace qv::dialmemo {

// The largest tuning-cache file that is read. A file holds one record of about
// 120 bytes per tuning key, so a real one stays far below; anything larger is
// damage, and reading it whole would cost memory for nothing.
constexpr long long kMaxTuningFileBytes = 64LL << 20;  // 64 MiB

// `os.fsencode(path)` for a text or path-like `path`.
std::string fs_path(py::handle path);

// The bytes of the regular file at `path`, or nothing when there is no file.
// Never blocks and never reads without end: a FIFO, a device, a directory (or
// a link to one) and a file larger than kMaxTuningFileBytes raise OSError.
std::optional<std::string> read_tuning_file_bytes(const std::string& path);

// An exclusive advisory lock (flock) on the lock file `path`, made if absent,
// held for the object's lifetime. Waiting for it releases the interpreter lock.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// Replaces the file at `path` with `contents`: written and flushed to a new
// temporary file in the same folder, then renamed over `path`, so a reader
// sees the old file or the new one, whole. A failure removes the temporary file.
void replace_file(const std::string& path, const std::string& contents);

}  // namespace qv::dialmemo
