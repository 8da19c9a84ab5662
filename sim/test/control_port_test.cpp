// Control port: text commands over a socket, in-process and through the robot_sim program, which
// must end with status 0 on SIGTERM and SIGINT.
#include "robot_sim/control_port.h"
#include "robot_sim/controller.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace robot_sim;
using test::Conn;

namespace
{
// A loopback address of this file's own. The simulator's ports, such as 29999 and 30001, are
// fixed, so a separate address keeps these tests from colliding with another test program that
// runs at the same time.
const char* const kAddress = "127.0.77.8";
constexpr uint16_t kControlPort = 30177;

/// Reads an "OK <n>" answer and its n lines.
std::vector<std::string> readList(Conn& conn, const std::string& command)
{
  const std::string head = conn.ask(command);
  // Returns the error as a one-line list, so the caller's comparison fails and prints the actual
  // answer. For "OK 3" the count is parsed from position 3 and three more lines are read.
  if (head.compare(0, 3, "OK ") != 0)
    return { "bad answer: " + head };
  std::vector<std::string> lines(std::stoul(head.substr(3)));
  for (auto& line : lines)
    conn.readLine(line);
  return lines;
}

TEST(ControlPort, SettersGettersRecordsAndFaults)
{
  Controller controller(test::testConfig(kAddress));
  controller.start();
  // Declared after the controller it serves, so it is destroyed first.
  ControlPort port(controller, kAddress, kControlPort);
  port.start();
  auto control = test::connectTo(kAddress, kControlPort);
  ASSERT_TRUE(control);

  struct Exchange
  {
    std::string command;
    std::string answer;
  };
  // The rows run in order on one connection and share the controller's state. Setting input 3
  // makes the input bits 1 << 3 = 8, and pressing the teach button adds 4 to the status bits, 1 to
  // 5. Everything after the field name is the value, which is why a program path may contain a
  // space.
  const std::vector<Exchange> exchanges = {
    { "ping", "OK pong" },
    { "set robot_mode IDLE", "OK" },
    { "get robot_mode", "OK 5" },
    { "get robot_mode_name", "OK IDLE" },
    { "set robot_mode 7", "OK" },
    { "set safety_mode reduced", "OK" },
    { "get safety_mode_name", "OK REDUCED" },
    { "set actual_q 0.5, -1, 1, -1, -1, 0", "OK" },
    { "get actual_q", "OK 0.5,-1,1,-1,-1,0" },
    { "set digital_in_3 1", "OK" },
    { "get actual_digital_input_bits", "OK 8" },
    { "get digital_in_3", "OK 1" },
    { "set output_int_register_30 -12", "OK" },
    { "get output_int_register_30", "OK -12" },
    { "set loaded_program /programs/a b.urp", "OK" },
    { "get loaded_program", "OK /programs/a b.urp" },
    { "get timestamp_x", "ERR unknown RTDE output field 'timestamp_x'" },
    { "get robot_status_bits", "OK 1" },
    { "set teach_button 1", "OK" },
    { "get teach_button", "OK 1" },
    { "get robot_status_bits", "OK 5" },
    { "set teach_button 0", "OK" },
    { "set robot_status_bits 1",
      "ERR field 'robot_status_bits' is derived from the controller's state and cannot be set" },
    { "set actual_q 1,2", "ERR expected 6 values, got '1,2'" },
    { "set robot_mode SLEEPING", "ERR unknown robot mode: 'SLEEPING'" },
    { "fly", "ERR unknown command 'fly' (try help)" },
    { "fault refuse dashboard on", "OK" },
    { "fault stall warp on", "ERR unknown channel: 'warp'" },
    { "get calibration_hash", "OK " + controller.calibrationHash() },
  };
  for (const auto& e : exchanges)
    EXPECT_EQ(control->ask(e.command), e.answer) << e.command;
  // Reads the state directly from the controller. The later rows with a bad mode name and a vector
  // of two values were refused, so they must have left the earlier values in place.
  EXPECT_EQ(controller.robotMode(), robot_mode::kRunning);
  EXPECT_EQ(controller.jointPositions(), (Vec6{ 0.5, -1, 1, -1, -1, 0 }));
  // Polls because the port may stop accepting connections a moment after the command has been
  // answered.
  EXPECT_TRUE(test::waitUntil([] { return !test::connectTo(kAddress, 29999, 0); }));
  EXPECT_EQ(control->ask("fault refuse dashboard off"), "OK");

  // Dashboard drops and scripted answers; the raw command lines read back.
  EXPECT_EQ(control->ask("fault dashboard_drop 1"), "OK");
  EXPECT_EQ(control->ask("fault dashboard_answer Robotmode: two  words"), "OK");
  std::unique_ptr<Conn> dash;
  std::string greeting;
  // Retries until the dashboard accepts connections again after the refusal was lifted. The
  // assignment inside the lambda keeps the connection that succeeded.
  ASSERT_TRUE(test::waitUntil([&] { return (dash = test::connectTo(kAddress, 29999, 0)) != nullptr; }));
  ASSERT_TRUE(dash->readLine(greeting));
  ASSERT_TRUE(dash->send("robotmode\n"));
  // The drop closes the connection in place of an answer and is used up by this one command. The
  // scripted answer stays pending for the next connection.
  EXPECT_TRUE(dash->closedByPeer());
  dash = test::connectTo(kAddress, 29999);
  ASSERT_TRUE(dash && dash->readLine(greeting));
  // The scripted text comes back unchanged, double space included, and applies once: the following
  // query gets the real mode again, even with a carriage return before the newline.
  EXPECT_EQ(dash->ask("robotmode"), "Robotmode: two  words");
  EXPECT_EQ(dash->ask("robotmode\r"), "Robotmode: RUNNING");
  // The raw record also holds the command that was dropped. Line ends are escaped so that each
  // record fits on one line of the list.
  EXPECT_EQ(readList(*control, "dashboard_raw"),
            (std::vector<std::string>{ "robotmode\\n", "robotmode\\n", "robotmode\\r\\n" }));

  auto primary = test::connectTo(kAddress, 30001);
  ASSERT_TRUE(primary);
  ASSERT_TRUE(primary->send("sec s():\n  global a = \"x\\y\"\nend\n"));
  // The script is handled on the controller's side after send returns, so its records are read
  // only once the global has appeared.
  ASSERT_TRUE(test::waitUntil([&] { return controller.globals().size() == 1; }));
  // Newlines become \n and the single backslash in the script is doubled, which keeps the escaping
  // reversible. The first word names the interface the script came in on.
  EXPECT_EQ(readList(*control, "scripts"),
            std::vector<std::string>{ "primary sec s():\\n  global a = \"x\\\\y\"\\nend\\n" });
  EXPECT_EQ(readList(*control, "globals"), std::vector<std::string>{ "a string \"x\\\\y\"" });
  EXPECT_EQ(control->ask("clear"), "OK");
  EXPECT_TRUE(readList(*control, "scripts").empty());
  EXPECT_EQ(control->ask("quit"), "OK");
  EXPECT_TRUE(control->closedByPeer());
}

/// Runs the robot_sim program with a control port; returns its pid.
pid_t startProgram()
{
  // A failed fork returns -1, which the caller checks. In the child, _exit is reached only if
  // execl fails; it skips the exit handlers and buffered output copied from the test process.
  const pid_t pid = ::fork();
  if (pid == 0)
  {
    const std::string port = std::to_string(kControlPort);
    ::execl(ROBOT_SIM_BINARY, ROBOT_SIM_BINARY, "--address", kAddress, "--control-port", port.c_str(), "--series",
            "cb3", "--log-level", "warn", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(RobotSimProgram, ServesTheControlPortAndEndsCleanlyOnSignals)
{
  // Both rounds use the same address and ports, so the first program must be gone before the
  // second one starts.
  for (int signal : { SIGTERM, SIGINT })
  {
    const pid_t pid = startProgram();
    ASSERT_GT(pid, 0);
    std::unique_ptr<Conn> control;
    // The new process still has to load and open its port, hence the retries and the long limit.
    ASSERT_TRUE(test::waitUntil([&] { return (control = test::connectTo(kAddress, kControlPort, 0)) != nullptr; },
                                10000));
    EXPECT_EQ(control->ask("get series"), "OK cb3");
    EXPECT_EQ(control->ask("set tool_output_voltage 12"), "OK");
    auto dashboard = test::connectTo(kAddress, 29999);
    ASSERT_TRUE(dashboard);
    std::string line;
    ASSERT_TRUE(dashboard->readLine(line));
    EXPECT_EQ(dashboard->ask("load prog.urp"), "Loading program: prog.urp");
    const auto commands = readList(*control, "dashboard_commands");
    EXPECT_EQ(commands, std::vector<std::string>{ "load prog.urp" });

    // Both client connections are still open at this point, so the program has to shut down with
    // peers attached.
    ASSERT_EQ(::kill(pid, signal), 0);
    int status = -1;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has been reaped. If
    // the wait times out, the child is killed and reaped below, so it cannot keep the ports from a
    // later run.
    bool ended = test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000);
    if (!ended)
    {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "signal " << signal;
    // False if the signal itself killed the process, so the program has to catch the signal and
    // exit normally with status 0.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
