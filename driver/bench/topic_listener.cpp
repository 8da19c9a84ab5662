// Benchmark subscriber: subscribes to the topics given as arguments (/tf, /joint_states, or any
// topic ending in io_states) with a one-message queue and default transport hints, as tf listeners
// and robot_state_publisher do, and on SIGINT or SIGTERM prints "<topic> <messages received>" per
// topic.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <ros/callback_queue.h>
#include <ros/ros.h>
#include <sensor_msgs/JointState.h>
#include <tf2_msgs/TFMessage.h>
#include <ur_msgs/IOStates.h>

namespace
{
volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
  g_stop = 1;
}

struct Counter
{
  std::string topic;
  unsigned long count = 0;
  ros::Subscriber subscriber;
};

bool endsWith(const std::string& text, const std::string& tail)
{
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "tervala_bench_listener", ros::init_options::NoSigintHandler);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  ros::NodeHandle nh;
  std::vector<std::unique_ptr<Counter>> counters;
  for (int i = 1; i < argc; ++i)
  {
    auto counter = std::make_unique<Counter>();
    counter->topic = argv[i];
    Counter* c = counter.get();
    if (c->topic == "/tf")
      c->subscriber =
          nh.subscribe<tf2_msgs::TFMessage>(c->topic, 1, [c](const tf2_msgs::TFMessageConstPtr&) { ++c->count; });
    else if (c->topic == "/joint_states")
      c->subscriber = nh.subscribe<sensor_msgs::JointState>(
          c->topic, 1, [c](const sensor_msgs::JointStateConstPtr&) { ++c->count; });
    else if (endsWith(c->topic, "io_states"))
      c->subscriber =
          nh.subscribe<ur_msgs::IOStates>(c->topic, 1, [c](const ur_msgs::IOStatesConstPtr&) { ++c->count; });
    else
    {
      std::fprintf(stderr, "tervala_bench_listener: no message type known for %s\n", argv[i]);
      return 2;
    }
    counters.push_back(std::move(counter));
  }
  while (!g_stop && ros::ok())
    ros::getGlobalCallbackQueue()->callAvailable(ros::WallDuration(0.1));
  for (const auto& c : counters)
    std::printf("%s %lu\n", c->topic.c_str(), c->count);
  std::fflush(stdout);
  return 0;
}
