/*
 * Leaves the file unchanged: an empty free-block list stays empty.
 */
#include "storage/hbsubs.h"

void PackLeafChain(BlockFile&) {}
