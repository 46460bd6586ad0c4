// Two checks of one file compared: whether their whole results are the same
// (problems and figures alike), and a result written out for a failure.
#pragma once

#include <cstdint>
#include <string>

#include "storage/verify.h"

inline std::string Describe(const VerifyResult& r) {
  std::string out;
  for (const std::string& p : r.problems) out += "  " + p + "\n";
  out += "  levels";
  for (std::uint32_t n : r.blocksPerLevel) out += " " + std::to_string(n);
  out += ", leaf bytes " + std::to_string(r.leafBytes) + ", entries " + std::to_string(r.entries) + ", free " +
         std::to_string(r.freeBlocks) + ", highest " + std::to_string(r.highestBlock) + "\n";
  return out;
}

inline bool Same(const VerifyResult& a, const VerifyResult& b) {
  return a.problems == b.problems && a.blocksPerLevel == b.blocksPerLevel && a.leafBytes == b.leafBytes &&
         a.entries == b.entries && a.freeBlocks == b.freeBlocks && a.highestBlock == b.highestBlock;
}
