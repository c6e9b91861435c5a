// random_schedule.h: walk settings whose walkers run one step at a time in
// an order a seeded generator picks, for tests that try many interleavings.
#pragma once

#include <random>

#include "measure/walk.h"

namespace tally {

// Up to `threads` walkers, started at once, stepped in the order `order`
// picks; `order` must outlive the walk.
inline WalkSettings RandomlyScheduled(unsigned threads, std::mt19937* order) {
  WalkSettings settings;
  settings.MostThreads = threads;
  settings.EntriesBeforeThreads = 0;
  settings.Schedule = [order](std::size_t choices) { return (*order)() % choices; };
  return settings;
}

} // namespace tally
