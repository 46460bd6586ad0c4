/*
 * Keeps one program-wide copy of the hooks; each request calls through it or takes the null
 * default.
 */
#include "storage/storage_hooks.h"

namespace {

struct HooksState {
  StorageHooks hooks;
};
HooksState state;

}  // namespace

void SetStorageHooks(const StorageHooks& hooks) {
  state.hooks = hooks;
}

// The reference sees later installs, so restoring hooks needs a copy.
const StorageHooks& CurrentStorageHooks() { return state.hooks; }

bool KeyWaiting() { return state.hooks.keyWaiting != nullptr && state.hooks.keyWaiting(); }

void AskDiskFullAndPack(const std::function<void()>& pack) {
  if (state.hooks.diskFull != nullptr)
    state.hooks.diskFull(pack);
  else
    pack();
}

void MarkBusy(bool on) {
  if (state.hooks.busy != nullptr) state.hooks.busy(on);
}
