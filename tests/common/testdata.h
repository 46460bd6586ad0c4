// The reference databases of tests/data (see the README there) and writable
// copies of them for the tests that change a file.
//
// TestDataPath (name): the path of tests/data/NAME; throws
//   std::runtime_error naming the file when it is not there, so that a test
//   that needs it fails saying why.
// TestDataBytes (name): the bytes of that file; throws when it cannot be
//   read whole.
// CopyTestData (name, to): writes a new file TO with those bytes. The copy
//   is made afresh, so its mode comes from the umask (the user may write it)
//   and never from the original's; throws when it cannot be written.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qbx_test {

inline std::filesystem::path TestDataPath(std::string_view name) {
  const std::filesystem::path p = std::filesystem::path(QBX_TESTDATA_DIR) / name;
  if (!std::filesystem::is_regular_file(p)) throw std::runtime_error("no test data file " + p.string());
  return p;
}

inline std::string TestDataBytes(std::string_view name) {
  const std::filesystem::path p = TestDataPath(name);
  std::ifstream in(p, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in || bytes.size() != std::filesystem::file_size(p))
    throw std::runtime_error("cannot read test data file " + p.string());
  return bytes;
}

inline void CopyTestData(std::string_view name, const std::filesystem::path& to) {
  const std::string bytes = TestDataBytes(name);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + to.string());
}

}  // namespace qbx_test
