// robot_sim program: reads options, runs the simulated controller (and its control port) until
// SIGINT or SIGTERM.
#include "robot_sim/config.h"
#include "robot_sim/control_port.h"
#include "robot_sim/controller.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <pthread.h>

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
  if (control)
    control->stop();
  controller.stop();
  return 0;
}
