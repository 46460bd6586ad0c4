// Database files built block by block for the Compress tests: the
// signature leaf, entries of a chosen size, index entries, roots and leaves.
// The engine base gives the scratch folder, a small cache and the console
// of the full-screen program; CoreTest takes the reporter and the storage
// hooks away again, so that the core runs as qbxtool runs it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "base/errors.h"
#include "storage/engine_fixture.h"
#include "storage/format.h"
#include "storage/storage_hooks.h"

namespace compress_test {

using Bytes = std::vector<std::uint8_t>;

class CompressBlocksTest : public EngineTest {
 protected:
  static Bytes Signature() {
    Bytes b(2 + kSignature.size());
    b[1] = static_cast<std::uint8_t>(kSignature.size());
    std::copy(kSignature.begin(), kSignature.end(), b.begin() + 2);
    return b;
  }
  // An entry with a one-byte key and `total` bytes in all.
  static Bytes Value(std::uint8_t key, std::size_t total) {
    Bytes b{0x01, key, static_cast<std::uint8_t>(total - 3)};
    b.resize(total, key);
    return b;
  }
  static Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
  // Entries of `size` bytes with ascending keys from `key`.
  static Bytes Values(std::uint8_t& key, int count, std::size_t size) {
    Bytes all;
    for (int i = 0; i < count; ++i) {
      Bytes v = Value(key++, size);
      all.insert(all.end(), v.begin(), v.end());
    }
    return all;
  }
  // An index entry: a one-byte key whose value is a child block.
  static Bytes Child(std::uint8_t key, std::uint16_t block) {
    return {0x01, key, 0x02, static_cast<std::uint8_t>(block & 0xFF), static_cast<std::uint8_t>(block >> 8)};
  }
  static Bytes FirstChild(std::uint16_t block) {
    return {0x00, 0x02, static_cast<std::uint8_t>(block & 0xFF), static_cast<std::uint8_t>(block >> 8)};
  }
  static BlockData Root(std::uint16_t level, std::uint16_t freeHead, std::uint16_t highest, const Bytes& entries) {
    return Block(level, freeHead, highest, 1, entries);
  }
  static BlockData Leaf(std::uint16_t previous, std::uint16_t next, const Bytes& prefix, const Bytes& own) {
    return Block(0, previous, next, static_cast<std::uint16_t>(prefix.size() + 1), Join({prefix, own}));
  }
};

// The core on its own: no reporter (a report abandons at once and
// LastFailure tells what it was), no storage hooks (a full disk is packed
// without a question).
class CoreTest : public CompressBlocksTest {
 protected:
  void SetUp() override {
    CompressBlocksTest::SetUp();
    SetReporter(Reporter{});
    SetStorageHooks(StorageHooks{});
  }
};

}  // namespace compress_test
