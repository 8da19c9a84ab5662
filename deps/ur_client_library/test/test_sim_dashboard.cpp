// DashboardClient against the simulated controller's dashboard server.
// Slots (see sim_rig.h): 8-10.
#include <gtest/gtest.h>

#include "sim_rig.h"
#include "ur_client_library/ur/dashboard_client.h"

using namespace urcl;
using namespace urcl_test;
using robot_sim::Series;

namespace
{
struct DashboardCase
{
  // Also picks the expected answers, since the two series differ in version and in whether they
  // know "is in remote control".
  Series series;
  int slot;
};

struct Exchange
{
  std::string command;
  std::string answer;
};
}  // namespace

class SimDashboard : public ::testing::TestWithParam<DashboardCase>
{
};

// Sends one session of commands and compares each answer exactly, then compares the server's own
// record with the list of sent commands.
TEST_P(SimDashboard, commandsGetTheControllersAnswers)
{
  const bool eseries = GetParam().series == Series::ESeries;
  SimRig rig(GetParam().slot, GetParam().series);
  DashboardClient dashboard(rig.address());
  ASSERT_TRUE(dashboard.connect());

  // The rig gets no configuration callback here, so these are the versions the simulator reports
  // by default for each series.
  const std::string version = eseries ? "5.11.1.108318" : "3.15.7.106";
  // The order matters, because the controller keeps state between commands. "power off" comes
  // first, so "robotmode" reports POWER_OFF and "play" fails although a program is loaded; "get
  // loaded program" needs the "load" before it.
  const std::vector<Exchange> exchanges = {
    { "power off", "Powering off" },
    { "robotmode", "Robotmode: POWER_OFF" },
    { "load external_control.urp", "Loading program: external_control.urp" },
    { "get loaded program", "Loaded program: /programs/external_control.urp" },
    { "play", "Failed to execute: play" },
    { "PolyscopeVersion", "URSoftware " + version + " (Jun 20 2021)" },
    { "is in remote control", eseries ? "true" : "could not understand: 'is in remote control'" },
    { "safetystatus", "Safetystatus: NORMAL" },
    { "make coffee", "could not understand: 'make coffee'" },
  };
  std::vector<std::string> sent;
  for (const auto& exchange : exchanges)
  {
    EXPECT_EQ(dashboard.sendAndReceive(exchange.command), exchange.answer);
    sent.push_back(exchange.command);
  }
  // Lines that already end in '\n' go out as they are.
  EXPECT_EQ(dashboard.sendAndReceive("brake release\n"), "Brake releasing");
  // The server records the command without its line end, so the expected entry has none either.
  sent.push_back("brake release");
  // The answer to "brake release" comes before the arm is running, so the mode is awaited before
  // "robotmode" is asked.
  EXPECT_TRUE(waitFor([&] { return rig.sim().robotMode() == robot_sim::robot_mode::kRunning; }, LONG_WAIT));
  EXPECT_EQ(dashboard.sendAndReceive("robotmode"), "Robotmode: RUNNING");
  sent.push_back("robotmode");
  EXPECT_EQ(rig.sim().dashboardCommands(), sent);
}

INSTANTIATE_TEST_SUITE_P(BothSeries, SimDashboard,
                         ::testing::Values(DashboardCase{ Series::ESeries, 8 }, DashboardCase{ Series::CB3, 9 }),
                         [](const ::testing::TestParamInfo<DashboardCase>& info) {
                           return info.param.series == Series::ESeries ? "ESeries" : "CB3";
                         });

TEST(SimDashboardFaults, slowAnswerTimesOutAndAClosedChannelCanBeReconnected)
{
  SimRig rig(10);
  DashboardClient dashboard(rig.address());
  ASSERT_TRUE(dashboard.connect());
  ASSERT_EQ(dashboard.sendAndReceive("robotmode"), "Robotmode: RUNNING");

  // 300 ms against an answer delay of 2000 ms, so the exchange must time out.
  dashboard.setReceiveTimeout(timeval{ 0, 300000 });
  rig.sim().setAnswerDelay(robot_sim::Channel::Dashboard, std::chrono::milliseconds(2000));
  EXPECT_THROW(dashboard.sendAndReceive("robotmode"), TimeoutException);

  rig.sim().setAnswerDelay(robot_sim::Channel::Dashboard, std::chrono::milliseconds(0));
  rig.sim().closeChannel(robot_sim::Channel::Dashboard);
  // Until the late answer and the close have come, exchanges time out or get the late answer;
  // then the client reports the closed connection.
  bool closed = false;
  EXPECT_TRUE(waitFor(
      [&] {
        try
        {
          dashboard.sendAndReceive("robotmode");
        }
        catch (const TimeoutException&)
        {
        }
        catch (const UrException&)
        {
          // Timeouts are caught by the handler above and the wait goes on; only another
          // UrException counts as the closed connection.
          closed = true;
        }
        return closed;
      },
      LONG_WAIT));
  EXPECT_THROW(dashboard.sendAndReceive("robotmode"), UrException);

  dashboard.setReceiveTimeout(timeval{ 2, 0 });
  // The same client object connects again; the answer that follows shows that no stale "robotmode"
  // reply is left in the new connection.
  ASSERT_TRUE(dashboard.connect());
  EXPECT_EQ(dashboard.sendAndReceive("power off"), "Powering off");
  EXPECT_EQ(rig.sim().robotMode(), robot_sim::robot_mode::kPowerOff);
}
