// VERIFY REFERENCE: Verify as it was when every leaf entry was searched
// from the root through the engine's own search (SearchPath), one search per
// entry. The same contract as VerifyDatabase; the comparison test runs both
// on many files and wants the same result from each.
#pragma once

#include <string_view>

#include "storage/verify.h"

VerifyResult ReferenceVerifyDatabase(std::string_view name);
