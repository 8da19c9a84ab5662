// Interface of the RTDE arrival shim (rtde_arrival_shim.cpp) for the cycle probe.
#ifndef TERVALA_BENCH_RTDE_ARRIVAL_H
#define TERVALA_BENCH_RTDE_ARRIVAL_H

#include <cstddef>
#include <cstdint>

namespace tervala_bench
{
/// One RTDE data package as the process received it.
struct RtdeArrival
{
  uint64_t count;      ///< 1 for the first data package the process received, counting up
  int64_t arrival_ns;  ///< kernel arrival time of its first byte, CLOCK_REALTIME
  int64_t read_ns;     ///< when the process had read its last byte, CLOCK_REALTIME
  double stamp;        ///< the controller's "timestamp" field; -1 when the recipe does not start with it
};

/// Copies the newest `max` complete data packages, newest first; returns how many it copied.
using RtdeLatestFn = size_t (*)(RtdeArrival* out, size_t max);
constexpr const char* RTDE_LATEST_SYMBOL = "tervala_bench_rtde_latest";

/// Allocation counts of the alloc-counting shim: this thread's and the whole process's.
using AllocCountsFn = void (*)(uint64_t* this_thread, uint64_t* process);
constexpr const char* ALLOC_COUNTS_SYMBOL = "tervala_bench_alloc_counts";
}  // namespace tervala_bench

#endif  // TERVALA_BENCH_RTDE_ARRIVAL_H
