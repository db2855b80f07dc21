#pragma once
// A console reporter that, after the usual table, prints the ratio of each
// benchmark's rate to its native reference measured in the same run:
// "BM_X / BM_Y: 0.31". Rates are items or bytes per second, or the counter
// named by the pair, taken from the median where repetitions ran.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace npu::bench {

struct RatioPair {
  // Run names up to a "/" of theirs: "BM_ScalarLoopOnOnePe", or with the
  // arguments, "BM_LoadTensorMemory/4/1024".
  std::string measured;
  std::string reference;
  std::string counter;           // "items_per_second", "bytes_per_second" or a user counter
  bool lower_is_better = false;  // for times: the ratio is measured / reference of the time
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<RatioPair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.str();
      for (const RatioPair& pair : pairs_) {
        for (const std::string* side : {&pair.measured, &pair.reference}) {
          const bool named = name.starts_with(*side) && (name.size() == side->size() || name[side->size()] == '/');
          if (!named) continue;
          const auto found = run.counters.find(pair.counter);
          double value = found != run.counters.end() ? static_cast<double>(found->second) : 0.0;
          if (pair.lower_is_better) value = run.GetAdjustedRealTime();
          last_[*side + "|" + pair.counter] = value;
        }
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const RatioPair& pair : pairs_) {
      const auto measured = last_.find(pair.measured + "|" + pair.counter);
      const auto reference = last_.find(pair.reference + "|" + pair.counter);
      if (measured == last_.end() || reference == last_.end() || reference->second == 0) continue;
      std::printf("%s / %s (%s): %.3f\n", pair.measured.c_str(), pair.reference.c_str(),
                  pair.lower_is_better ? "time" : pair.counter.c_str(), measured->second / reference->second);
    }
  }

 private:
  std::vector<RatioPair> pairs_;
  std::map<std::string, double> last_;
};

}  // namespace npu::bench
