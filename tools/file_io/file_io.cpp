/*
 * Reads a file into a byte vector or a string, and writes a buffer out to a file, through POSIX
 * descriptors. Both read overloads share one template that appends chunks until end of file. A
 * failed system call goes to a common helper, which builds the message from errno and returns
 * false.
 */
#include "tools/file_io/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools {
namespace {

bool Fail(std::string* error, const std::string& what, const std::string& path, int code) {
  *error = "cannot " + what + " " + path + ": " + std::strerror(code);
  return false;
}

template <typename Buffer>
bool ReadInto(const std::string& path, Buffer* out, std::string* error) {
  out->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, "read", path, errno);
  struct stat info;
  if (fstat(fd, &info) != 0) {
    // The code is saved first because close can change errno.
    const int code = errno;
    close(fd);
    return Fail(error, "read", path, code);
  }
  // Opening a directory with O_RDONLY succeeds, so it is caught here, before read.
  if (S_ISDIR(info.st_mode)) {
    close(fd);
    *error = "cannot read " + path + ": it is a directory";
    return false;
  }
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      close(fd);
      return Fail(error, "read", path, code);
    }
    out->insert(out->end(), chunk, chunk + n);
  }
  close(fd);
  return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  return ReadInto(path, out, error);
}

bool ReadWholeFile(const std::string& path, std::string* out, std::string* error) {
  return ReadInto(path, out, error);
}

bool WriteWholeFile(const std::string& path, const uint8_t* data, size_t size, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(error, "write", path, errno);
  // write may take fewer bytes than asked, so each round goes on from `done`.
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      close(fd);
      return Fail(error, "write", path, code);
    }
    done += size_t(n);
  }
  // A delayed write error can surface at close, so its result counts too.
  if (close(fd) != 0) return Fail(error, "write", path, errno);
  return true;
}

}  // namespace tools
