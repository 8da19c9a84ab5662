// Value types of the configuration: tool communication limits, versions, timeouts, robot program.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "ur_client_library/exceptions.h"
#include "ur_client_library/ur/robot_program.h"
#include "ur_client_library/ur/robot_receive_timeout.h"
#include "ur_client_library/ur/tool_communication.h"
#include "ur_client_library/types.h"
#include "ur_client_library/ur/version_information.h"

using namespace urcl;

// Pins what a default-constructed setup reports and the inclusive limits it exposes. The next test
// relies on these defaults: it checks that a refused value leaves 1 stop bit and 1.0 rx idle
// characters in place.
TEST(ToolCommSetup, defaultsAndLimits)
{
  const ToolCommSetup setup;
  EXPECT_EQ(setup.getToolVoltage(), ToolVoltage::OFF);
  EXPECT_EQ(setup.getParity(), Parity::ODD);
  EXPECT_EQ(setup.getBaudRate(), 9600u);
  EXPECT_EQ(setup.getStopBits(), 1u);
  EXPECT_EQ(setup.getRxIdleChars(), 1.0f);
  EXPECT_EQ(setup.getTxIdleChars(), 0.0f);
  EXPECT_EQ(setup.getStopBitsLimits().getLowerLimit(), 1u);
  EXPECT_EQ(setup.getStopBitsLimits().getUpperLimit(), 2u);
  EXPECT_EQ(setup.getRxIdleCharsLimits().getLowerLimit(), 1.0f);
  EXPECT_EQ(setup.getRxIdleCharsLimits().getUpperLimit(), 40.0f);
  EXPECT_EQ(setup.getTxIdleCharsLimits().getLowerLimit(), 0.0f);
  EXPECT_EQ(setup.getTxIdleCharsLimits().getUpperLimit(), 40.0f);
  // The numbers behind the enums matter because fillRobotProgram prints them into the script:
  // further down, _24V must come out as set_tool_voltage(24) and Parity::EVEN as the argument 2.
  EXPECT_EQ(toUnderlying(ToolVoltage::_12V), 12);
  EXPECT_EQ(toUnderlying(ToolVoltage::_24V), 24);
  EXPECT_EQ(toUnderlying(Parity::EVEN), 2);
}

// Runs each setter just inside and just outside its limits. Both ends are inclusive, so 1.0 and
// 40.0 pass for rx while 0.99 and 40.01 are refused.
TEST(ToolCommSetup, limitsAtAndBeyondTheEdges)
{
  struct Case
  {
    const char* what;
    std::function<void(ToolCommSetup&)> set;
    bool accepted;
  };
  // NaN compares false against both limits, so a check of the form "below lower or above upper"
  // would let it through. The "rx NaN" case demands that it is refused like any value out of
  // range.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
    { "stop bits 0", [](ToolCommSetup& s) { s.setStopBits(0); }, false },
    { "stop bits 1", [](ToolCommSetup& s) { s.setStopBits(1); }, true },
    { "stop bits 2", [](ToolCommSetup& s) { s.setStopBits(2); }, true },
    { "stop bits 3", [](ToolCommSetup& s) { s.setStopBits(3); }, false },
    { "rx 0.99", [](ToolCommSetup& s) { s.setRxIdleChars(0.99f); }, false },
    { "rx 1.0", [](ToolCommSetup& s) { s.setRxIdleChars(1.0f); }, true },
    { "rx 40.0", [](ToolCommSetup& s) { s.setRxIdleChars(40.0f); }, true },
    { "rx 40.01", [](ToolCommSetup& s) { s.setRxIdleChars(40.01f); }, false },
    { "rx NaN", [nan](ToolCommSetup& s) { s.setRxIdleChars(nan); }, false },
    { "tx -0.01", [](ToolCommSetup& s) { s.setTxIdleChars(-0.01f); }, false },
    { "tx 0.0", [](ToolCommSetup& s) { s.setTxIdleChars(0.0f); }, true },
    { "tx 40.0", [](ToolCommSetup& s) { s.setTxIdleChars(40.0f); }, true },
    { "tx 40.5", [](ToolCommSetup& s) { s.setTxIdleChars(40.5f); }, false },
  };
  for (const auto& c : cases)
  {
    // A fresh setup per case, so the state compared after a refusal is the known default and not
    // what an earlier case stored.
    ToolCommSetup setup;
    if (c.accepted)
    {
      EXPECT_NO_THROW(c.set(setup)) << c.what;
      continue;
    }
    // Caught by hand instead of with EXPECT_THROW because the message is checked too. ADD_FAILURE
    // does not leave the test, so the later cases still run.
    try
    {
      c.set(setup);
      ADD_FAILURE() << c.what << " accepted";
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_STREQ(e.what(), "Given data is out of range") << c.what;
    }
    // A setter that stored first and checked afterwards would show here: after "stop bits 3" the
    // getter would return 3 instead of 1.
    EXPECT_EQ(setup.getStopBits(), 1u) << c.what << ": a refused value must not be stored";
    EXPECT_EQ(setup.getRxIdleChars(), 1.0f) << c.what;
  }
}

// Baud rates are checked against a fixed set, not a range: 9601 and 230400 lie between accepted
// rates and are still refused, leaving the default 9600.
TEST(ToolCommSetup, baudRates)
{
  for (const uint32_t rate : { 9600u, 19200u, 38400u, 57600u, 115200u, 1000000u, 2000000u, 5000000u })
  {
    ToolCommSetup setup;
    EXPECT_NO_THROW(setup.setBaudRate(rate));
    EXPECT_EQ(setup.getBaudRate(), rate);
  }
  for (const uint32_t rate : { 0u, 4800u, 9601u, 230400u, 10000000u })
  {
    ToolCommSetup setup;
    EXPECT_THROW(setup.setBaudRate(rate), std::runtime_error) << rate;
    EXPECT_EQ(setup.getBaudRate(), 9600u);
  }
}

TEST(VersionInformation, fromString)
{
  const auto full = VersionInformation::fromString("5.11.1.108318");
  EXPECT_EQ(full.major, 5u);
  EXPECT_EQ(full.minor, 11u);
  EXPECT_EQ(full.bugfix, 1u);
  EXPECT_EQ(full.build, 108318u);
  EXPECT_TRUE(full.isESeries());
  // The build number may follow a dash as well as a dot, and it may be left out along with the
  // bugfix number, as in "3.15".
  EXPECT_EQ(VersionInformation::fromString("3.15.7-106").build, 106u);
  EXPECT_FALSE(VersionInformation::fromString("3.15").isESeries());
  EXPECT_EQ(VersionInformation::fromString("3.15.7-106").toString(), "3.15.7-106");
  // The refused forms are too few parts, an empty part, letters, a fifth part, a dash before the
  // bugfix number, a further part after the dash, and a number too big for 32 bits (99999999999 is
  // above 4294967295).
  for (const char* bad : { "", "5", "5.", "5..1", "a.b", "5.1.2.3.4", "5.1-2", "5.1.2-3.4", "99999999999.1" })
    EXPECT_THROW(VersionInformation::fromString(bad), UrException) << bad;
}

TEST(RobotReceiveTimeout, conversions)
{
  EXPECT_EQ(RobotReceiveTimeout::millisec(200).getAsMilliseconds().count(), 200);
  // Without an argument the timeout is 20 ms.
  EXPECT_EQ(RobotReceiveTimeout::millisec().getAsMilliseconds().count(), 20);
  // The float nearest to 0.02 is slightly smaller than 0.02, so multiplying by 1000 in double
  // precision and truncating would give 19. Getting 20 takes rounding.
  EXPECT_EQ(RobotReceiveTimeout::sec(0.02f).getAsMilliseconds().count(), 20);
  EXPECT_EQ(RobotReceiveTimeout::sec(1.5f).getAsMilliseconds().count(), 1500);
  EXPECT_EQ(RobotReceiveTimeout::off().getAsMilliseconds().count(), 0);
  // Negative and NaN durations are refused on construction, so neither reaches a frame. Switching
  // the timeout off is done with off(), which is 0 ms.
  EXPECT_THROW(RobotReceiveTimeout::sec(-0.1f), UrException);
  EXPECT_THROW(RobotReceiveTimeout::sec(std::numeric_limits<float>::quiet_NaN()), UrException);
}

TEST(RobotProgram, placeholdersAreReplacedInTheCLocale)
{
  // A decimal comma locale must not leak into the script.
  const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  // SERVER_IP_REPLACE occurs three times, so replacing just the first occurrence of a placeholder
  // would fail the comparison below.
  const std::string program_template =
      "def external_control():\n"
      "  global MULT = {{JOINT_STATE_REPLACE}}\n"
      "  servoj(q, t=0.002, {{SERVO_J_REPLACE}})\n"
      "  wait = {{SERVOJ_TIME_WAITING_REPLACE}}\n"
      "  diff = {{MAX_JOINT_DIFFERENCE_REPLACE}}\n"
      "  socket_open(\"{{SERVER_IP_REPLACE}}\", {{SERVER_PORT_REPLACE}}, \"reverse_socket\")\n"
      "  socket_open(\"{{SERVER_IP_REPLACE}}\", {{TRAJECTORY_SERVER_PORT_REPLACE}}, \"trajectory_socket\")\n"
      "  socket_open(\"{{SERVER_IP_REPLACE}}\", {{SCRIPT_COMMAND_SERVER_PORT_REPLACE}}, \"script_command_socket\")\n"
      "end\n";
  RobotProgramParameters parameters;
  parameters.reverse_ip = "192.168.56.1";
  parameters.reverse_port = 50011;
  parameters.trajectory_port = 50013;
  parameters.script_command_port = 50014;
  parameters.servoj_gain = 1500;
  parameters.servoj_lookahead_time = 0.1;
  parameters.servoj_time_waiting = 0.001;
  parameters.max_joint_difference = 0.0001;
  // A null tool setup means that no tool lines are added, which is why the expected text has none.
  const std::string program = fillRobotProgram(program_template, parameters, nullptr);
  // Put back before the comparisons, so the tests that run later in this process do not format
  // numbers with a comma.
  if (previous)
    std::setlocale(LC_NUMERIC, "C");
  // MULT is not among the parameters set above. It is the same factor of 1000000 that the
  // trajectory frames use for positions, so the script can divide by it to get the original values
  // back.
  EXPECT_EQ(program,
            "def external_control():\n"
            "  global MULT = 1000000\n"
            "  servoj(q, t=0.002, lookahead_time=0.1, gain=1500)\n"
            "  wait = 0.001\n"
            "  diff = 0.0001\n"
            "  socket_open(\"192.168.56.1\", 50011, \"reverse_socket\")\n"
            "  socket_open(\"192.168.56.1\", 50013, \"trajectory_socket\")\n"
            "  socket_open(\"192.168.56.1\", 50014, \"script_command_socket\")\n"
            "end\n");

  ToolCommSetup tool;
  tool.setToolVoltage(ToolVoltage::_24V);
  tool.setParity(Parity::EVEN);
  tool.setBaudRate(115200);
  tool.setStopBits(2);
  tool.setRxIdleChars(1.5f);
  tool.setTxIdleChars(3.5f);
  // The tool calls belong inside the program body: they go right after the "def" line, indented by
  // two spaces, and not before the leading comment line.
  const std::string with_tool = fillRobotProgram("# header\ndef prog():\n  sleep(1)\nend\n", parameters, &tool);
  EXPECT_EQ(with_tool,
            "# header\ndef prog():\n"
            "  set_tool_voltage(24)\n"
            "  set_tool_communication(True, 115200, 2, 2, 1.5, 3.5)\n"
            "  sleep(1)\nend\n");
  // Without a "def" line there is no place to insert the tool calls. That is an error, so the
  // caller does not get a script that silently lacks the tool setup.
  EXPECT_THROW(fillRobotProgram("sec prog():\nend\n", parameters, &tool), UrException);

  // The quote and the line break would end the string in socket_open and put "halt" on a script
  // line of its own, so such an address must be refused and not pasted in.
  parameters.reverse_ip = "1.2.3.4\")\nhalt\n";
  EXPECT_THROW(fillRobotProgram(program_template, parameters, nullptr), UrException);
  // Back to a valid address first, so that the exception below can only come from the infinite
  // joint difference.
  parameters.reverse_ip = "10.0.0.1";
  parameters.max_joint_difference = std::numeric_limits<double>::infinity();
  EXPECT_THROW(fillRobotProgram(program_template, parameters, nullptr), UrException);
}

// Numbers are written so that the script reads them as floats: a whole number gets ".0", small
// values are written without an exponent, and enough digits are kept to get the same double back.
TEST(RobotProgram, scriptNumbers)
{
  EXPECT_EQ(scriptNumber(2000), "2000.0");
  EXPECT_EQ(scriptNumber(-0.425), "-0.425");
  EXPECT_EQ(scriptNumber(1e-5), "0.00001");
  EXPECT_EQ(scriptNumber(1.0 / 3.0), "0.3333333333333333");
  EXPECT_THROW(scriptNumber(std::nan("")), UrException);
}
