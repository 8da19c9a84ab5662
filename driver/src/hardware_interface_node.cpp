// The driver program: node "ur_hardware_interface".
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>

#include <class_loader/register_macro.hpp>
#include <controller_manager/controller_manager.h>
#include <ros/ros.h>
#include <ros/xmlrpc_manager.h>
#include <rosconsole_bridge/bridge.h>

#include "tervala/hardware_interface.h"
#include "tervala/korvan_log_handler.h"

// The class can be created by name through class_loader; this program constructs it directly.
CLASS_LOADER_REGISTER_CLASS(korvan::HardwareInterface, hardware_interface::RobotHW)

// Routes console_bridge output (class_loader's) to the ROS log.
REGISTER_ROSCONSOLE_BRIDGE;

namespace
{
std::unique_ptr<korvan::HardwareInterface> g_hw_interface;

// Set by the SIGINT handler; the main thread does the work.
volatile std::sig_atomic_t g_interrupt_signal = 0;

void onInterruptSignal(int signal_number)
{
  g_interrupt_signal = signal_number;
}

// Set when the master or another node asks this node to shut down. roscpp's own handling would
// shut the console down at once; the loop ends first, so its last lines still reach the log.
std::atomic<bool> g_shutdown_requested(false);

void onShutdownRequest(XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result)
{
  if (params.getType() == XmlRpc::XmlRpcValue::TypeArray && params.size() > 1 &&
      params[1].getType() == XmlRpc::XmlRpcValue::TypeString)
  {
    ROS_WARN_STREAM("Shutdown request received. Reason given for shutdown: [" << std::string(params[1]) << "]");
  }
  g_shutdown_requested = true;
  result = ros::xmlrpc::responseInt(1, "", 0);
}

bool running()
{
  return ros::ok() && !g_interrupt_signal && !g_shutdown_requested;
}

void releaseHardwareInterfaceAtExit()
{
  g_hw_interface.reset();
}

const int g_release_registered = std::atexit(releaseHardwareInterfaceAtExit);

// Prints at most once per period, or when time went backwards.
class LogThrottle
{
public:
  bool ready()
  {
    const double now = ros::Time::now().toSec();
    if (now >= last_ + 5.0 || now < last_)
    {
      last_ = now;
      return true;
    }
    return false;
  }

private:
  double last_ = 0.0;
};

void setupRealtime()
{
  std::ifstream realtime_file("/sys/kernel/realtime", std::ios::in);
  if (!realtime_file.is_open())
  {
    return;
  }
  bool has_realtime = false;
  realtime_file >> has_realtime;
  if (!has_realtime)
  {
    return;
  }

  const int max_thread_priority = sched_get_priority_max(SCHED_FIFO);
  if (max_thread_priority == -1)
  {
    ROS_ERROR_STREAM("Could not get maximum thread priority for main thread");
    return;
  }
  sched_param params;
  params.sched_priority = max_thread_priority;
  const int ret = pthread_setschedparam(pthread_self(), SCHED_FIFO, &params);
  if (ret != 0)
  {
    ROS_ERROR_STREAM("Unsuccessful in setting main thread realtime priority. Error code: " << ret);
  }
  int policy = 0;
  if (pthread_getschedparam(pthread_self(), &policy, &params) != 0)
  {
    ROS_ERROR_STREAM("Couldn't retrieve real-time scheduling parameters");
  }
  if (policy == SCHED_FIFO)
  {
    ROS_INFO_STREAM("Main thread: SCHED_FIFO OK");
  }
  else
  {
    ROS_ERROR_STREAM("Main thread: Scheduling is NOT SCHED_FIFO!");
  }
  ROS_INFO_STREAM("Main thread priority is " << params.sched_priority);
}

// Sleeps in short slices so that an interrupt ends the wait early.
void interruptibleSleep(double seconds)
{
  const ros::WallTime end = ros::WallTime::now() + ros::WallDuration(seconds);
  while (running() && ros::WallTime::now() < end)
  {
    ros::WallDuration(0.02).sleep();
  }
}
}  // namespace

int main(int argc, char** argv)
{
  (void)g_release_registered;
  ros::init(argc, argv, "ur_hardware_interface");
  ros::AsyncSpinner spinner(2);
  spinner.start();

  ros::NodeHandle nh;
  ros::NodeHandle nh_priv("~");

  std::signal(SIGINT, onInterruptSignal);
  ros::XMLRPCManager::instance()->unbind("shutdown");
  ros::XMLRPCManager::instance()->bind("shutdown", onShutdownRequest);

  korvan::registerUrclLogHandler();

  setupRealtime();

  // Steady-clock time since the last reading; each call starts the next period.
  auto stopwatch_last = std::chrono::steady_clock::now();
  auto takePeriod = [&stopwatch_last]() {
    const auto now = std::chrono::steady_clock::now();
    ros::Duration period;
    period.fromNSec(std::chrono::duration_cast<std::chrono::nanoseconds>(now - stopwatch_last).count());
    stopwatch_last = now;
    return period;
  };

  g_hw_interface.reset(new korvan::HardwareInterface);

  bool initialized = false;
  try
  {
    initialized = g_hw_interface->init(nh, nh_priv);
  }
  catch (const std::exception& e)
  {
    ROS_FATAL_STREAM(e.what());
  }
  if (!initialized)
  {
    ROS_ERROR_STREAM("Could not correctly initialize robot. Exiting");
    spinner.stop();
    g_hw_interface.reset();
    return 1;
  }

  int exit_status = 0;
  {
    controller_manager::ControllerManager cm(g_hw_interface.get(), nh);
    ROS_DEBUG_STREAM("initialized hw interface");

    g_hw_interface->tryConnectUrClient();

    ros::Time timestamp = ros::Time::now();
    ros::Duration period = takePeriod();

    LogThrottle not_connected_throttle;
    LogThrottle reconnect_failed_throttle;

    while (running())
    {
      if (!g_hw_interface->isConnected())
      {
        // A connection that brought no data before it was dropped was a failed attempt: without the pause, a controller
        // that answers the handshake but sends nothing is hammered.
        if (g_hw_interface->takeConnectionWithoutData())
        {
          if (reconnect_failed_throttle.ready())
          {
            ROS_ERROR_STREAM("Reconnecting failed.");
          }
          interruptibleSleep(1.0);
          continue;
        }
        if (not_connected_throttle.ready())
        {
          ROS_ERROR_STREAM("Ur Client not connected. Trying to reconnect..");
        }
        if (!g_hw_interface->tryConnectUrClient())
        {
          if (reconnect_failed_throttle.ready())
          {
            ROS_ERROR_STREAM("Reconnecting failed.");
          }
          interruptibleSleep(1.0);
          continue;
        }
      }

      try
      {
        g_hw_interface->read(timestamp, period);

        timestamp = ros::Time::now();
        period = takePeriod();

        const bool reset_controllers = g_hw_interface->resetControllersFlag().exchange(false);
        cm.update(timestamp, period, reset_controllers);

        g_hw_interface->write(timestamp, period);
      }
      catch (const std::exception& e)
      {
        ROS_FATAL_STREAM(e.what());
      }
    }

    if (g_interrupt_signal)
    {
      exit_status = g_interrupt_signal;
      std::cout << "Interrupt signal (" << exit_status << ") received." << std::endl;
    }
    spinner.stop();
  }  // controller manager ends here

  if (exit_status == 0)
  {
    ROS_INFO_NAMED("hardware_interface", "Shutting down.");
  }
  // Released here, while ROS is still intact; the exit-time release finds nothing left.
  g_hw_interface.reset();
  ros::shutdown();
  return exit_status;
}
