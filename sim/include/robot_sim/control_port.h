// Line-based control port of the robot_sim program: the Controller's setters, getters and faults as
// text commands. Every command is one line; the answer is one line "OK [value]" or "ERR <reason>",
// and list commands answer "OK <n>" followed by n lines. See README.md for the command list.
#pragma once

#include "robot_sim/controller.h"
#include "robot_sim/net.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace robot_sim
{
/// Executes control commands on a controller.
class ControlCommands
{
public:
  explicit ControlCommands(Controller& controller) : controller_(controller)
  {
  }
  /// Answer lines for one command line; `close` is set by "quit".
  std::vector<std::string> execute(const std::string& line, bool& close);

private:
  std::vector<std::string> run(const std::vector<std::string>& words, const std::string& line, bool& close);
  std::string get(const std::string& name);
  void set(const std::string& name, const std::string& value);
  std::vector<std::string> fault(const std::vector<std::string>& words, const std::string& line);

  Controller& controller_;
};

/// Escapes a text for one line: backslash, line feed, carriage return, tab and other control bytes.
std::string escapeLine(const std::string& text);

class ControlPort
{
public:
  /// Longest command line accepted; a longer one closes the connection.
  static constexpr size_t kMaxLineLength = 65536;

  ControlPort(Controller& controller, const std::string& address, uint16_t port);
  /// Binds and serves. Throws std::runtime_error when the port cannot be bound.
  void start();
  void stop();

private:
  void serve(Socket socket, const std::atomic<bool>& stop);

  Controller& controller_;
  TcpListener listener_;
};

}  // namespace robot_sim
