// Allocation failure at every site of a path. A walk runs the path on a fresh platform
// once for each k = 1, 2, ..., with the k-th allocation the path makes failing (pool,
// pages and the buffers services allocate for their caller), and ends with the first
// run in which no failure was injected: that run made fewer than k allocations and is
// the path as it runs with memory enough. Each run checks what must hold whatever
// failed; the walk makes sure every allocation of the path was failed once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sim/dxe/Memory.h"

namespace allocwalk {

// Fails the k-th allocation (counting from 1) made from now on, by any image.
inline void FailKth(sim::MemoryServices& memory, uint64_t k) {
  memory.SetFailurePlan({k - 1, 1, sim::MemoryServices::kDefaultFailSites, nullptr});
}

// Runs Run(k) for k = 1, 2, ... until a run injects no failure; Run returns whether its
// failure was injected. Returns the number of allocations the path makes (the runs that
// saw a failure). A path that never stops allocating within `limit` runs is a failure.
template <typename Run>
uint64_t Walk(Run run, uint64_t limit = 4000) {
  for (uint64_t k = 1; k <= limit; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
    if (!run(k)) return k - 1;
  }
  ADD_FAILURE() << "the path still allocated after " << limit << " runs";
  return limit;
}

// Runs Path with the k-th allocation failing (k 0: none) and reports whether the
// failure was injected; the plan is cleared afterwards whatever the path did.
template <typename Path>
bool RunFailing(sim::MemoryServices& memory, uint64_t k, Path path) {
  const uint64_t before = memory.InjectedFailures();
  if (k != 0) FailKth(memory, k);
  path();
  memory.ClearFailurePlan();
  return memory.InjectedFailures() != before;
}

}  // namespace allocwalk
