// qbxtool: the storage engine for scripts, without the full screen.
#include <string_view>
#include <vector>

#include "commands.h"

int main(int argc, char** argv) {
  return RunQbxtool(std::vector<std::string_view>(argv + 1, argv + argc));
}
