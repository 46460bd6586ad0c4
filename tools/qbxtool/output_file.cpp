/*
 * Settles where a command's output goes and, unless byName is set, opens it as a stdio stream. The
 * caller writes to out.stream and then calls CloseOutputFile, the one place where lost output is
 * reported; the destructor only closes an owned stream and ignores the result.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

OutputFile::~OutputFile() {
  if (owned && stream != nullptr) std::fclose(stream);
}

bool OpenOutputFile(std::string_view path, bool byName, bool force, OutputFile& out, std::string& error) {
  if (path == "-") {
    out.stream = stdout;
    return true;
  }
  std::string p(path);
  if (p.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      error = std::strerror(errno);
      return false;
    }
    p = std::string(cwd) + "/" + p;
  }
  struct stat st {};
  // lstat looks at a link itself, so with force the link is removed and its target stays.
  if (::lstat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A device or a pipe is written as it is, never removed.
    if (byName) {
      error = "not a regular file";
      return false;
    }
    out.path = p;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || (out.stream = ::fdopen(fd, "w")) == nullptr) {
      // The text is taken before close(), which may change errno.
      error = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    out.owned = true;
    return true;
  }
  if (::lstat(p.c_str(), &st) == 0) {
    if (!force) {
      error = "the file exists (--force replaces it)";
      return false;
    }
    if (S_ISDIR(st.st_mode) || ::unlink(p.c_str()) != 0) {
      error = S_ISDIR(st.st_mode) ? "a directory is there" : std::strerror(errno);
      return false;
    }
  }
  out.path = p;
  if (byName) return true;
  // O_EXCL makes this fail if something has appeared at the path since the check above.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 || (out.stream = ::fdopen(fd, "w")) == nullptr) {
    error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  out.owned = true;
  return true;
}

bool CloseOutputFile(OutputFile& out, std::string& error) {
  if (out.stream == nullptr) return true;
  // The first error the system gave is the one named.
  int err = 0;
  // Cleared so that an old error is not blamed for this failure.
  errno = 0;
  if (std::fflush(out.stream) != 0 || std::ferror(out.stream)) err = errno != 0 ? errno : EIO;
  if (out.owned) {
    errno = 0;
    if (std::fclose(out.stream) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    out.owned = false;
  }
  out.stream = nullptr;
  if (err != 0) error = std::strerror(err);
  return err == 0;
}
