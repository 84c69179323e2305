// A console reporter that keeps each run's items per second by benchmark name, so a program can
// print the ratio of two runs at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) perSecond[run.benchmark_name()] = items->second.value;
    }
  }
  std::map<std::string, double> perSecond;
};
