// Benchmark of the dashboard bridge: calls the driver's "dashboard/get_robot_mode" service (one
// persistent connection) back to back and, for comparison, sends "robotmode" straight to the
// dashboard server with the library's client. Prints one JSON object.
//   tervala_bench_dashboard SERVICE DASHBOARD_HOST REQUESTS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <ros/ros.h>
#include <ur_client_library/ur/dashboard_client.h>
#include <ur_dashboard_msgs/GetRobotMode.h>

namespace
{
using Clock = std::chrono::steady_clock;

// Outcome of one measured run. Failed requests are timed like successful ones, so they count in
// the rate and the latencies too.
struct Result
{
  double per_second = 0.0;
  double p50_us = 0.0;
  double p99_us = 0.0;
  double max_us = 0.0;
  int failures = 0;
};

// Runs `request` `count` times after 50 warm-up calls.
template <typename Request>
Result measure(int count, Request request)
{
  // The results of the warm-up calls are dropped, so a failure here does not show in `failures`.
  for (int i = 0; i < 50; ++i)
    request();
  std::vector<double> latencies;
  // Reserving up front keeps reallocations of the vector out of the timed loop.
  latencies.reserve(static_cast<size_t>(count));
  Result result;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i)
  {
    const auto before = Clock::now();
    if (!request())
      ++result.failures;
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
  }
  // Taken before the sort, so that sorting does not lower the rate.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  result.per_second = count / seconds;
  // Indexing needs at least one sample, which main ensures by raising the count to 100 or more.
  // With 1000 samples the median is element 500 and p99 is element 990 of the sorted list.
  result.p50_us = latencies[latencies.size() / 2];
  result.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  result.max_us = latencies.back();
  return result;
}

// Prints one member of the enclosing JSON object; `last` leaves out the separating comma.
void print(const char* name, const Result& r, bool last)
{
  std::printf(
      "\"%s\": {\"per_second\": %.1f, \"p50_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f, \"failures\": %d}%s", name,
      r.per_second, r.p50_us, r.p99_us, r.max_us, r.failures, last ? "" : ", ");
}
}  // namespace

int main(int argc, char** argv)
{
  // ros::init also takes ROS remapping arguments out of argv, so the count check has to come after
  // it. The anonymous name lets several instances run side by side.
  ros::init(argc, argv, "tervala_bench_dashboard", ros::init_options::AnonymousName);
  if (argc != 4)
  {
    std::fprintf(stderr, "usage: tervala_bench_dashboard SERVICE DASHBOARD_HOST REQUESTS\n");
    return 2;
  }
  const std::string service = argv[1];
  const std::string host = argv[2];
  // atoi yields 0 for text that is not a number, which then becomes 100 requests.
  const int count = std::max(100, std::atoi(argv[3]));

  ros::NodeHandle nh;
  if (!ros::service::waitForService(service, ros::Duration(10.0)))
  {
    std::fprintf(stderr, "tervala_bench_dashboard: no service %s\n", service.c_str());
    return 1;
  }
  ros::ServiceClient client = nh.serviceClient<ur_dashboard_msgs::GetRobotMode>(service, true);
  const Result bridge = measure(count, [&client]() {
    ur_dashboard_msgs::GetRobotMode call;
    // A request succeeds only when the service call went through and the bridge also reported
    // success.
    return client.call(call) && call.response.success;
  });

  // Connects only after the bridge run is over, so the two measurements do not overlap.
  urcl::DashboardClient dashboard(host);
  if (!dashboard.connect())
  {
    std::fprintf(stderr, "tervala_bench_dashboard: cannot connect to the dashboard server at %s\n", host.c_str());
    return 1;
  }
  // rfind with position 0 tests for a prefix: any answer starting with "Robotmode: " passes,
  // whatever the mode.
  const Result direct =
      measure(count, [&dashboard]() { return dashboard.sendAndReceive("robotmode\n").rfind("Robotmode: ", 0) == 0; });
  dashboard.disconnect();

  std::printf("{");
  print("bridge", bridge, false);
  print("direct", direct, true);
  std::printf("}\n");
  return 0;
}
