#include <malloc.h>

#include "shell/qbxutils.h"

int main(int argc, char** argv) {
  // Two allocator arenas for the whole process: the workers of Compress and
  // Recover allocate little, and what an arena of their own would keep after
  // they end would add to the run's peak.
  mallopt(M_ARENA_MAX, 2);
  return QbxUtilsMain(argc, argv);
}
