// What the storage engine needs from the program above it, installed from
// there: the engine itself never draws and never reads a key.
//
//   busy(on)       the busy mark: on when a file pointer operation, a
//                  database open or a flush begins, off when it ends.
//   keyWaiting()   whether a key waits: the idle flush stops at once.
//   diskFull(pack) the disk is full: asks the user and runs pack() once
//                  they agree (pack may itself report and never return).
// A null hook is the engine on its own: no mark, no key ever waits, and a
// full disk is packed without a question.
#pragma once

#include <functional>

struct StorageHooks {
  void (*busy)(bool on) = nullptr;
  bool (*keyWaiting)() = nullptr;
  void (*diskFull)(const std::function<void()>& pack) = nullptr;
};

void SetStorageHooks(const StorageHooks& hooks);
const StorageHooks& CurrentStorageHooks();

bool KeyWaiting();
void AskDiskFullAndPack(const std::function<void()>& pack);
void MarkBusy(bool on);
