// schedule_explorer.h: runs a small walk once in every schedule that
// differs from the plain one in at most a few choices, for tests that must
// hold in every interleaving, not only in those a seed happens to reach.
//
// Stateless, with a bound on the choices that differ (as CHESS bounds
// preemptions): the plain schedule takes choice 0 at every choice point (the
// first walker that can run). Each run replays a schedule's choices from the
// start, a walk being the same for the same choices, and the choices it met
// after the last one that differs give the schedules to try next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "measure/walk.h"

namespace tally {

// Thrown by the schedule past the step bound: the walk went on too long (a
// livelock).
struct StepBoundPassed {};

class ScheduleExplorer {
public:
  // Schedules with at most `mostDifferent` choices other than 0, each run
  // aborted past `stepBound` choice points.
  ScheduleExplorer(std::size_t mostDifferent, std::size_t stepBound)
      : mostDifferent_(mostDifferent), stepBound_(stepBound) {}

  // The bound of the regular tests, or TALLY_EXPLORE_CHOICES's for longer
  // runs (scripts/soak).
  static std::size_t MostDifferentChoices(std::size_t regular) {
    const char* told = std::getenv("TALLY_EXPLORE_CHOICES");
    return told != nullptr && *told != '\0' ? std::strtoul(told, nullptr, 10) : regular;
  }

  // Calls `run(schedule)` once for each schedule, until it returns false;
  // the schedule throws StepBoundPassed past the bound, which `run`
  // catches. Returns how many schedules ran.
  template <typename Run> std::size_t Explore(Run run) {
    std::vector<Choices> pending{Choices{}};
    std::size_t runs = 0;
    while (!pending.empty()) {
      current_ = std::move(pending.back());
      pending.pop_back();
      met_.clear();
      ++runs;
      if (!run(Schedule()))
        return runs;
      if (current_.size() >= mostDifferent_)
        continue;
      const std::size_t from = current_.empty() ? 0 : current_.back().first + 1;
      for (std::size_t at = from; at < met_.size(); ++at) {
        for (std::size_t choice = 1; choice < met_[at]; ++choice) {
          Choices next = current_;
          next.emplace_back(at, choice);
          pending.push_back(std::move(next));
        }
      }
    }
    return runs;
  }

  // The schedule that runs now, for a message: "choice@point ...".
  std::string Describe() const {
    std::string text;
    for (const auto& [at, choice] : current_)
      text += (text.empty() ? "" : " ") + std::to_string(choice) + "@" + std::to_string(at);
    return text.empty() ? "the plain schedule" : text;
  }
  std::size_t PointsMet() const { return met_.size(); }

private:
  using Choices = std::vector<std::pair<std::size_t, std::size_t>>; // (point, choice), in order

  WalkSchedule Schedule() {
    return [this](std::size_t choices) {
      const std::size_t at = met_.size();
      if (at >= stepBound_)
        throw StepBoundPassed{};
      met_.push_back(choices);
      for (const auto& [point, choice] : current_) {
        if (point == at)
          return choice % choices;
      }
      return std::size_t{0};
    };
  }

  std::size_t mostDifferent_;
  std::size_t stepBound_;
  Choices current_;
  std::vector<std::size_t> met_; // the choices at each point of the run
};

} // namespace tally
