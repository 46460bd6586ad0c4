// qbxtool: the storage engine for scripts, without the full screen.
#include <malloc.h>

#include <string_view>
#include <vector>

#include "commands.h"

int main(int argc, char** argv) {
  // Two allocator arenas for the whole process: the workers of Compress and
  // Recover allocate little, and what an arena of their own would keep after
  // they end would add to the run's peak.
  mallopt(M_ARENA_MAX, 2);
  return RunQbxtool(std::vector<std::string_view>(argv + 1, argv + argc));
}
