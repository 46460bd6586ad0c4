// The replay driver: runs a fuzz target over every file of the folders (or
// files) given, in name order, as libFuzzer would run each one once. Exit 0
// when every input passed; an input that breaks an oracle aborts (its name
// is printed first). An empty or missing folder is an error, so that a
// corpus that went missing is not a pass.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path where(argv[i]);
    std::error_code ec;
    if (fs::is_regular_file(where, ec)) {
      inputs.push_back(where);
      continue;
    }
    if (!fs::is_directory(where, ec)) {
      std::fprintf(stderr, "replay: %s: no such folder\n", argv[i]);
      return 1;
    }
    for (const fs::directory_entry& e : fs::directory_iterator(where))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') inputs.push_back(e.path());
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "replay: %s: cannot be read\n", p.c_str());
      return 1;
    }
    std::fprintf(stderr, "replay: %s\n", p.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replay: %zu inputs passed\n", inputs.size());
  return 0;
}
