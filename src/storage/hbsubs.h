// HBSUBS: the B-tree of a database file, its insertion, splitting, removal
// and packing, and the repositioning of file pointers that each change of a
// block's bytes requires.
//
// PackLeafChain (file): merges neighbouring leaf blocks in place and puts
//   the emptied ones on the free-block list; the cache calls it from its
//   disk-full dialog. REQUIRES: file belongs to an open database. Never
//   touches index blocks' bytes other than through separator upkeep.
#pragma once

struct BlockFile;

void PackLeafChain(BlockFile& file);
