// robot_sim program: reads options, runs the simulated controller (and its control port) until
// SIGINT or SIGTERM.
#include "robot_sim/config.h"
#include "robot_sim/control_port.h"
#include "robot_sim/controller.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <pthread.h>

namespace
{
// How long SIGINT waits for the clients to close their connections.
constexpr std::chrono::seconds kClientGrace(2);
}  // namespace

int main(int argc, char** argv)
{
  robot_sim::CommandLine command_line;
  try
  {
    command_line = robot_sim::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  }
  catch (const std::exception& e)
  {
    std::cerr << "robot_sim: " << e.what() << "\n" << robot_sim::usage();
    return 2;
  }
  if (command_line.help)
  {
    std::cout << robot_sim::usage();
    return 0;
  }

  // Every thread inherits this mask; the signals are taken by sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const robot_sim::Config& config = command_line.config;
  robot_sim::Controller controller(config);
  std::unique_ptr<robot_sim::ControlPort> control;
  try
  {
    controller.start();
    if (config.control_port != 0)
    {
      control = std::make_unique<robot_sim::ControlPort>(controller, config.address, config.control_port);
      control->start();
    }
  }
  catch (const std::exception& e)
  {
    std::cerr << "robot_sim: " << e.what() << "\n";
    return 1;
  }
  std::cout << "robot_sim ready on " << config.address << " calibration " << controller.calibrationHash()
            << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  std::cout << "robot_sim: signal " << received << ", shutting down" << std::endl;
  if (received == SIGINT)
  {
    // Stopped with its clients (one launch interrupted): a controller outlives the host's
    // connections, so give the clients a moment to leave first. A second signal cuts it short.
    const auto end = std::chrono::steady_clock::now() + kClientGrace;
    const timespec poll{ 0, 20 * 1000 * 1000 };
    while (controller.clientConnections() > 0 && std::chrono::steady_clock::now() < end &&
           sigtimedwait(&signals, nullptr, &poll) < 0)
    {
    }
  }
  if (control)
    control->stop();
  controller.stop();
  return 0;
}
