// Scratch folders, environment variables and whole-file bytes for tests.
// ScratchDir makes a fresh folder under the system's temporary folder and,
// when it goes away, puts the working directory back as it was when the
// folder was made and removes the folder with everything in it. EnvGuard puts
// one environment variable back (or unsets it) when it goes away. Neither
// throws on clean-up; ScratchDir throws std::runtime_error when no folder
// can be made, which the test framework reports as a failed test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qbx_test {

struct ScratchDir {
  std::filesystem::path path;    // the folder made
  std::filesystem::path oldCwd;  // the working directory when it was made

  // PREFIX starts the folder's name; six random characters follow.
  explicit ScratchDir(std::string_view prefix) : oldCwd(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::current_path(oldCwd, ec);
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

struct EnvGuard {
  const char* name;
  std::optional<std::string> old;

  explicit EnvGuard(const char* variable) : name(variable) {
    if (const char* v = std::getenv(variable)) old = v;
  }
  ~EnvGuard() {
    if (old)
      ::setenv(name, old->c_str(), 1);
    else
      ::unsetenv(name);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
};

// The bytes of a file; empty when it cannot be read.
inline std::string ReadFileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's contents with BYTES (made when missing).
inline void WriteFileBytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qbx_test
