#include "tools/accuracy.h"

#include <algorithm>
#include <cmath>

namespace zelk_host {

std::optional<Latencies> ranks(std::vector<int64_t> values)
{
  if (values.empty())
    return std::nullopt;
  std::sort(values.begin(), values.end());
  // Nearest rank: the smallest value with at least p of the values at or below it.
  auto rank = [&](double p) {
    size_t n = static_cast<size_t>(p * values.size() + 0.999999);
    return values[std::clamp<size_t>(n, 1, values.size()) - 1];
  };
  return Latencies{rank(0.50), rank(0.99), values.back()};
}

HeadAccuracy head_accuracy(int head, double period_us, int64_t settled, const std::vector<int64_t>& wakes,
                           const std::vector<sim::VerticalBlank>& blanks)
{
  HeadAccuracy accuracy;
  accuracy.head = head;
  accuracy.period_us = std::llround(period_us);
  accuracy.wakes = static_cast<uint32_t>(wakes.size());
  std::vector<int64_t> deviations;
  for (size_t i = 1; i < wakes.size(); i++)
    deviations.push_back(std::llround(std::fabs(static_cast<double>(wakes[i] - wakes[i - 1]) - period_us)));
  accuracy.intervals = static_cast<uint32_t>(deviations.size());
  accuracy.deviation_us = ranks(std::move(deviations));
  if (wakes.empty())
    return accuracy;
  // Each blank after the settling wake wakes one wait, the first noted
  // included; those beyond the noted wakes woke nobody.
  for (const sim::VerticalBlank& blank : blanks)
    accuracy.blanks += blank.head == head - 1 && blank.time > settled && blank.time <= wakes.back();
  accuracy.missed = accuracy.blanks > wakes.size() ? accuracy.blanks - wakes.size() : 0;
  return accuracy;
}

std::string accuracy_text(const HeadAccuracy& accuracy)
{
  std::string text = std::to_string(accuracy.wakes) + " wakes";
  if (accuracy.deviation_us)
    text += ", interval deviation p50 " + std::to_string(accuracy.deviation_us->p50) + " us, p99 " +
            std::to_string(accuracy.deviation_us->p99) + " us";
  return text + ", " + std::to_string(accuracy.missed) + " blanks missed";
}

}  // namespace zelk_host
