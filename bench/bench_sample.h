// The sample database the recover and indexing benches work on: five
// fields (text, number, date, time, notes), one layout naming them (one
// element also a link), one link, and `records` records of random words and
// figures drawn from one seed, indexed. Both benches make the same file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>

#include "base/lstring.h"
#include "recover/indexing.h"
#include "storage/block_cache.h"
#include "storage/file_pointers.h"
#include "storage/format.h"
#include "storage/object_ids.h"
#include "storage/pointer_ops.h"

namespace bench_sample {

inline constexpr unsigned kSeed = 42;

inline std::string P(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

inline const char* kWords[] = {"harbor", "ocean", "amber", "summit", "caf\x82", "se\xA4or", "river", "meadow", "kettle",
                        "tulip", "\x81" "ber", "alder", "raven", "coral", "quartz", "xenon", "zephyr", "orchid",
                        "island", "jasper", "cedar", "willow", "pepper", "birch", "stone", "ember"};

struct Row {
  std::string text, number, date, time, notes;
};

inline Row MakeRow(std::mt19937& rng) {
  auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
  Row r;
  r.text = word() + " " + word();
  r.number = std::to_string(int(rng() % 200000) - 100000) + "." + std::to_string(rng() % 100);
  r.date = std::to_string(1 + rng() % 12) + "/" + std::to_string(1 + rng() % 28) + "/" + std::to_string(1950 + rng() % 70);
  r.time = std::to_string(1 + rng() % 12) + ":" + std::to_string(10 + rng() % 50) + (rng() % 2 ? " am" : " pm");
  r.notes = word() + " " + word() + " " + word() + " " + word();
  return r;
}

// The sample database of objects: five fields, one layout naming them (one
// element also a link), one link, `records` records, indexed. Returns the
// file's block count.
inline std::uint32_t BuildSample(const std::string& name, int records) {
  HbamInit(kDefaultCacheBuffers);
  ResetFilePointerIds();
  if (!DbCreateNew(1, name)) return 0;
  const std::uint8_t types[] = {1, 2, 3, 9, 6};
  int fields = OpenGroup(1, P({1, 3, 0}));
  for (int f = 1; f <= 5; ++f) {
    LString id = MakeLString(kMaxIdLength);
    NewId(fields, kMaxIdLength, id);
    const std::string def = P({1, 5}) + id.text;
    HbamPut(fields, def + P({1, 1}), "Field " + std::to_string(f));
    HbamPut(fields, def + P({1, 2}), std::string(1, static_cast<char>(types[f - 1])));
    if (types[f - 1] == 6 || types[f - 1] == 9) HbamPutKey(fields, def + P({1, 6}));
  }
  CloseFilePointer(fields);
  int layouts = OpenGroup(1, P({1, 4, 0}));
  LString layoutId = MakeLString(kMaxIdLength);
  NewId(layouts, kMaxIdLength, layoutId);
  for (int f = 1; f <= 5; ++f) {
    std::string v(12, '\0');
    v[2] = 1;
    v[10] = 1;
    v[11] = static_cast<char>(f);
    if (f == 2) v += P({0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1});
    HbamPut(layouts, P({1, 5}) + layoutId.text + P({1, 5, 2, 0, f}), v);
  }
  CloseFilePointer(layouts);
  int links = CreateGroupAndOpen(1, P({1, 0x0A, 0}));
  HbamPut(links, P({1, 0}), P({1, 1}));
  for (int g : {1, 3, 0x0C}) HbamPutKey(links, P({1, g, 0}));
  std::string link(36, '\0');
  link[0] = 4;
  link.replace(1, 4, "Main");
  link[21] = 2;
  HbamPut(links, P({1, 5, 1, 1}), link);
  CloseFilePointer(links);

  std::mt19937 rng(kSeed);
  for (int r = 0; r < records; ++r) {
    const Row row = MakeRow(rng);
    LString id = MakeLString(kMaxIdLength);
    NewId(1, kMaxIdLength, id);
    const std::string rec = P({1, 5}) + id.text;
    HbamPut(1, rec + P({1, 1}), row.text);
    HbamPut(1, rec + P({1, 2}), row.number);
    HbamPut(1, rec + P({1, 3}), row.date);
    HbamPut(1, rec + P({1, 4}), row.time);
    HbamPut(1, rec + P({1, 5}), row.notes);
  }
  IndexRecords(1);
  const std::uint32_t blocks = HighestBlock(CacheGetBlock(FileOf(1), kRootBlock).data);
  HbamFlush();
  ReleaseFilePointer(1);
  return blocks;
}

}  // namespace bench_sample
