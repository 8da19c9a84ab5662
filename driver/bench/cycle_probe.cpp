// Controller for benchmarks: records, at every controller manager update while it runs, the
// update's time, the newest RTDE data packages the process received (from the RTDE arrival shim,
// when preloaded) and the allocation counts (from the alloc-counting shim, when preloaded). When
// stopped it writes the records to the file in its parameter "output", one line per update:
//   monotonic_ns realtime_ns, then per package: count arrival_ns read_ns stamp, then
//   thread_allocs process_allocs
// (the three newest packages, newest first; 0 where none). Claims nothing.
#include <dlfcn.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <class_loader/register_macro.hpp>
#include <controller_interface/controller.h>
#include <hardware_interface/joint_state_interface.h>

#include "rtde_arrival.h"

namespace tervala_bench
{
class CycleProbe : public controller_interface::Controller<hardware_interface::JointStateInterface>
{
public:
  bool init(hardware_interface::JointStateInterface* /*hw*/, ros::NodeHandle& controller_nh) override
  {
    if (!controller_nh.getParam("output", output_))
    {
      ROS_ERROR_STREAM("CycleProbe " << controller_nh.getNamespace() << " needs the parameter 'output'");
      return false;
    }
    int capacity = 0;
    controller_nh.param("capacity", capacity, 200000);
    records_.reserve(static_cast<size_t>(capacity));
    latest_ = reinterpret_cast<RtdeLatestFn>(::dlsym(RTLD_DEFAULT, RTDE_LATEST_SYMBOL));
    allocs_ = reinterpret_cast<AllocCountsFn>(::dlsym(RTLD_DEFAULT, ALLOC_COUNTS_SYMBOL));
    return true;
  }

  void starting(const ros::Time& /*time*/) override
  {
    records_.clear();
  }

  void update(const ros::Time& /*time*/, const ros::Duration& /*period*/) override
  {
    if (records_.size() == records_.capacity())
      return;
    Record record{};
    record.monotonic_ns = now(CLOCK_MONOTONIC);
    record.realtime_ns = now(CLOCK_REALTIME);
    if (latest_)
      latest_(record.packages, 3);
    if (allocs_)
      allocs_(&record.thread_allocs, &record.process_allocs);
    records_.push_back(record);
  }

  void stopping(const ros::Time& /*time*/) override
  {
    FILE* file = std::fopen(output_.c_str(), "w");
    if (!file)
    {
      ROS_ERROR_STREAM("CycleProbe cannot write " << output_);
      return;
    }
    for (const Record& r : records_)
    {
      std::fprintf(file, "%lld %lld", static_cast<long long>(r.monotonic_ns), static_cast<long long>(r.realtime_ns));
      for (const RtdeArrival& p : r.packages)
        std::fprintf(file, " %llu %lld %lld %.6f", static_cast<unsigned long long>(p.count),
                     static_cast<long long>(p.arrival_ns), static_cast<long long>(p.read_ns), p.stamp);
      std::fprintf(file, " %llu %llu\n", static_cast<unsigned long long>(r.thread_allocs),
                   static_cast<unsigned long long>(r.process_allocs));
    }
    std::fclose(file);
  }

private:
  struct Record
  {
    int64_t monotonic_ns;
    int64_t realtime_ns;
    RtdeArrival packages[3];
    uint64_t thread_allocs;
    uint64_t process_allocs;
  };

  static int64_t now(clockid_t clock)
  {
    timespec ts;
    ::clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }

  std::string output_;
  std::vector<Record> records_;
  RtdeLatestFn latest_ = nullptr;
  AllocCountsFn allocs_ = nullptr;
};
}  // namespace tervala_bench

CLASS_LOADER_REGISTER_CLASS(tervala_bench::CycleProbe, controller_interface::ControllerBase)
