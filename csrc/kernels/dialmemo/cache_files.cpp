// File operations of the tuning cache, on the system calls directly so that
// no step can block on a special file or read without end.
#include "kernels/dialmemo/cache_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace qv::dialmemo {
namespace {

py::object path_object(const std::string& path) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

// The OSError of the failed system call that set errno, as the os module raises it.
[[noreturn]] void raise_errno(const std::string& path) {
  const int error = errno;
  py::object filename = path_object(path);
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
  throw py::error_already_set();
}

// Runs `call`, a system call that returns -1 on failure, again while a signal
// interrupts it; a signal handler that raises (Ctrl-C) ends the wait instead.
template <typename Call>
auto retry_interrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
  }
}

// An open file descriptor, closed with the object unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opening never waits: a FIFO would wait for a writer without O_NONBLOCK, and
// a terminal must not become the controlling one.
Descriptor open_without_blocking(const std::string& path, int flags) {
  return Descriptor(
      retry_interrupted([&] { return ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666); }));
}

// The size of the file that `file` opened, or the open's OSError. What the
// descriptor refers to counts, not what the path showed before, so a link to
// /dev/zero, a FIFO or a directory is refused.
off_t regular_file_size(const Descriptor& file, const std::string& path) {
  if (file.get() < 0) raise_errno(path);
  struct stat status;
  if (::fstat(file.get(), &status) < 0) raise_errno(path);
  if (!S_ISREG(status.st_mode)) raise(PyExc_OSError, "%R is not a regular file", path_object(path).ptr());
  return status.st_size;
}

[[noreturn]] void raise_too_large(const std::string& path) {
  raise(PyExc_OSError, "%R is larger than the %lld MiB that a tuning-cache file may hold", path_object(path).ptr(),
        kMaxTuningFileBytes >> 20);
}

// A new file beside `target`, removed again unless it was moved over the target.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) {
    static std::atomic<unsigned> count{0};
    const std::string stem = target + "." + std::to_string(::getpid()) + ".";
    // A name can be taken only by a file that an earlier process with this
    // process id left behind when it was killed.
    do {
      path_ = stem + std::to_string(count++) + ".tmp";
      fd_ = retry_interrupted(
          [&] { return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
    } while (fd_ < 0 && errno == EEXIST);
    if (fd_ < 0) raise_errno(path_);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!moved_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Writes `contents` and flushes them to the disk, so that the rename never
  // puts a file in place whose data a crash could still lose.
  void write_all(const std::string& contents) {
    for (size_t done = 0; done < contents.size();) {
      const ssize_t count =
          retry_interrupted([&] { return ::write(fd_, contents.data() + done, contents.size() - done); });
      if (count < 0) raise_errno(path_);
      done += static_cast<size_t>(count);
    }
    if (::fsync(fd_) < 0) raise_errno(path_);
    // close reports the write errors that some file systems defer until then.
    if (::close(std::exchange(fd_, -1)) < 0) raise_errno(path_);
  }

  void move_over(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) < 0) raise_errno(target);
    moved_ = true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool moved_ = false;
};

}  // namespace

std::string fs_path(py::handle path) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
  const auto bytes = py::reinterpret_steal<py::bytes>(encoded);
  return bytes;
}

std::optional<std::string> read_tuning_file_bytes(const std::string& path) {
  const Descriptor file = open_without_blocking(path, O_RDONLY);
  if (file.get() < 0 && errno == ENOENT) return std::nullopt;
  if (regular_file_size(file, path) > kMaxTuningFileBytes) raise_too_large(path);

  std::string contents;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t count = retry_interrupted([&] { return ::read(file.get(), buffer, sizeof buffer); });
    if (count < 0) raise_errno(path);
    if (count == 0) return contents;
    contents.append(buffer, static_cast<size_t>(count));
    // The file may grow while it is read.
    if (static_cast<long long>(contents.size()) > kMaxTuningFileBytes) raise_too_large(path);
  }
}

FileLock::FileLock(const std::string& path) {
  Descriptor file = open_without_blocking(path, O_RDONLY | O_CREAT);
  regular_file_size(file, path);
  // Another thread of this process may hold the lock and need the
  // interpreter lock to finish.
  const int locked = retry_interrupted([&] {
    py::gil_scoped_release released;
    return ::flock(file.get(), LOCK_EX);
  });
  if (locked < 0) raise_errno(path);
  fd_ = file.release();
}

FileLock::~FileLock() { ::close(fd_); }

void replace_file(const std::string& path, const std::string& contents) {
  TemporaryFile temporary(path);
  temporary.write_all(contents);
  temporary.move_over(path);
}

}  // namespace qv::dialmemo
