// RTDE, version and calibration of UrDriver against the simulated controller.
// Slots (see sim_rig.h): 0-7.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "sim_rig.h"

using namespace urcl;
using namespace urcl_test;
using robot_sim::Series;
using rtde_interface::DataPackage;
using rtde_interface::RtdeType;

namespace
{
struct SeriesCase
{
  Series series;
  int slot;
};

// Gives each instance a readable suffix. googletest allows only letters, digits and underscores
// here, so "e-Series" would not do.
std::string seriesName(const ::testing::TestParamInfo<SeriesCase>& info)
{
  return info.param.series == Series::ESeries ? "ESeries" : "CB3";
}

/// getData with the field's own type succeeds; with another type it throws.
template <typename T, typename Wrong>
void expectTyped(const DataPackage& package, const std::string& name)
{
  T value{};
  EXPECT_TRUE(package.getData(name, value)) << name;
  Wrong wrong{};
  // The value is held in a variant, which must be read with exactly its own type. Nothing is
  // converted, not even int32_t to uint32_t.
  EXPECT_THROW(package.getData(name, wrong), std::bad_variant_access) << name;
}

void expectTypedAccess(const DataPackage& package, const RecipeField& field)
{
  // Stops here if the field is missing, since the next line dereferences the optional.
  ASSERT_TRUE(package.getType(field.name).has_value()) << field.name;
  EXPECT_EQ(*package.getType(field.name), field.type) << field.name;
  // Each type is paired with a wrong one that could be mistaken for it, such as signed for
  // unsigned or a 32-bit for a 64-bit integer.
  switch (field.type)
  {
    case RtdeType::BOOL:
      return expectTyped<bool, double>(package, field.name);
    case RtdeType::UINT8:
      return expectTyped<uint8_t, double>(package, field.name);
    case RtdeType::UINT32:
      return expectTyped<uint32_t, int32_t>(package, field.name);
    case RtdeType::UINT64:
      return expectTyped<uint64_t, uint32_t>(package, field.name);
    case RtdeType::INT32:
      return expectTyped<int32_t, uint32_t>(package, field.name);
    case RtdeType::DOUBLE:
      return expectTyped<double, vector6d_t>(package, field.name);
    case RtdeType::VECTOR3D:
      return expectTyped<vector3d_t, vector6d_t>(package, field.name);
    case RtdeType::VECTOR6D:
      return expectTyped<vector6d_t, double>(package, field.name);
    case RtdeType::VECTOR6INT32:
      return expectTyped<vector6int32_t, vector6d_t>(package, field.name);
    case RtdeType::VECTOR6UINT32:
      return expectTyped<vector6uint32_t, vector6d_t>(package, field.name);
  }
}

template <typename T>
T valueOf(const DataPackage& package, const std::string& name)
{
  // A missing field throws instead of returning this zero, which a comparison could take for a
  // real value.
  T value{};
  if (!package.getData(name, value))
    throw std::runtime_error("no field " + name);
  return value;
}

/// The simulator state a test sets and the package must show.
struct ArmState
{
  vector6d_t q;
  uint64_t digital_inputs;
  int32_t robot_mode;
  double analog_input0;
  int32_t tool_voltage;
};

// The setters run one after the other while the stream may be active, so one package can show a
// mix of old and new values. Callers therefore wait for a package that shows the whole state.
void apply(robot_sim::Controller& sim, const ArmState& state)
{
  sim.setJointPositions(state.q);
  sim.setDigitalInputs(state.digital_inputs);
  sim.setRobotMode(state.robot_mode);
  sim.setAnalogInput(0, state.analog_input0);
  sim.setToolOutputVoltage(state.tool_voltage);
}

bool shows(const DataPackage& package, const ArmState& state)
{
  // The joint angles and the analog value are compared with a tolerance, integers exactly.
  return near(valueOf<vector6d_t>(package, "actual_q"), state.q) &&
         valueOf<uint64_t>(package, "actual_digital_input_bits") == state.digital_inputs &&
         valueOf<int32_t>(package, "robot_mode") == state.robot_mode &&
         std::abs(valueOf<double>(package, "standard_analog_input0") - state.analog_input0) < 1e-9 &&
         valueOf<int32_t>(package, "tool_output_voltage") == state.tool_voltage;
}
}  // namespace

class SimRtde : public ::testing::TestWithParam<SeriesCase>
{
};

TEST_P(SimRtde, streamsTheSimulatorStateWithTypedFields)
{
  SimRig rig(GetParam().slot, GetParam().series);
  // Sets the digital input bits 2, 9 and 16, that is 4 + 512 + 65536 = 66052, so bits beyond the
  // lowest byte are covered too.
  const ArmState first{ { 0.1, -1.2, 1.3, -0.4, 0.5, 0.6 }, (1u << 2) | (1u << 9) | (1u << 16), 5, 4.5, 12 };
  apply(rig.sim(), first);

  auto driver = rig.connect(false);
  driver->startRTDECommunication();
  ASSERT_TRUE(packageWhere(*driver, [&](const DataPackage& p) { return shows(p, first); }));

  // The stream follows changes made while it runs.
  const ArmState second{ { -0.3, -1.0, 1.1, -1.4, -1.5, 0.2 }, 1u << 7, 7, 0.25, 24 };
  apply(rig.sim(), second);
  ASSERT_TRUE(packageWhere(*driver, [&](const DataPackage& p) { return shows(p, second); }));

  const auto package = driver->getDataPackage();
  ASSERT_TRUE(package);
  // Goes through the complete output recipe, so each field the driver asks for is checked for its
  // type.
  for (const auto& field : driverOutputRecipe())
    expectTypedAccess(*package, field);
  double missing = 0.0;
  // An unknown name makes getData return false; only a wrong type for a known name throws.
  EXPECT_FALSE(package->getData("no_such_field", missing));
  EXPECT_FALSE(package->getData("actual_q_typo", missing));
}

TEST_P(SimRtde, reportsTheConfiguredVersionAndChecksTheCalibration)
{
  const bool eseries = GetParam().series == Series::ESeries;
  const robot_sim::SoftwareVersion version = eseries ? robot_sim::SoftwareVersion{ 5, 14, 2, 1234 } :
                                                       robot_sim::SoftwareVersion{ 3, 13, 5, 99 };
  // Slots 2 and 3, because the streaming test of this suite uses the parameter's own 0 and 1.
  SimRig rig(GetParam().slot + 2, GetParam().series, [&](robot_sim::Config& config) {
    config.version = version;
    if (!eseries)
      config.kinematics.theta[1] = 0.0125;  // a calibrated arm: not the nominal hash
  });
  auto driver = rig.connect(false);

  const VersionInformation reported = driver->getVersion();
  EXPECT_EQ(reported.major, version.major);
  EXPECT_EQ(reported.minor, version.minor);
  EXPECT_EQ(reported.bugfix, version.bugfix);
  EXPECT_EQ(reported.build, version.build);
  EXPECT_EQ(reported.isESeries(), eseries);

  const std::string hash = rig.sim().calibrationHash();
  EXPECT_TRUE(driver->checkCalibration(hash));
  // The e-Series arm keeps the nominal kinematics and has this hash, while the CB3 arm was changed
  // above and must not have it.
  EXPECT_EQ(hash == "calib_29ef48b134216867", eseries);
  // Each arm is given a hash that is not its own: an all-zero one for the e-Series, the nominal
  // one for the calibrated CB3.
  EXPECT_FALSE(driver->checkCalibration(eseries ? "calib_0000000000000000" : "calib_29ef48b134216867"));
  EXPECT_FALSE(driver->checkCalibration(""));
}

INSTANTIATE_TEST_SUITE_P(BothSeries, SimRtde,
                         ::testing::Values(SeriesCase{ Series::ESeries, 0 }, SeriesCase{ Series::CB3, 1 }),
                         seriesName);

TEST(SimRtdeRecipe, unknownFieldsAreRefusedNamingTheField)
{
  struct Case
  {
    Series series;
    std::string output_recipe;
    std::string input_recipe;
    std::string named;
  };
  const std::vector<Case> cases = {
    { Series::ESeries, "timestamp\nactual_q\nactual_joint_happiness\n", driverInputRecipeText(),
      "actual_joint_happiness" },
    { Series::ESeries, driverOutputRecipeText(), "speed_slider_mask\nspeed_slider_wish\n", "speed_slider_wish" },
    // e-Series only fields are unknown to a CB3 controller.
    { Series::CB3, "timestamp\nft_raw_wrench\n", driverInputRecipeText(), "ft_raw_wrench" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.named);
    // A new rig in each pass, all on slot 4; the previous one is destroyed at the end of its
    // iteration.
    SimRig rig(4, c.series);
    // The files must exist until init has read them, so these objects live as long as the pass.
    const TempFile output(c.output_recipe);
    const TempFile input(c.input_recipe);
    // Headless, so an init that got past the recipes would send the robot program; the check for
    // received scripts at the end of the loop relies on this.
    auto config = rig.driverConfig(true);
    config.output_recipe_file = output.path();
    config.input_recipe_file = input.path();
    UrDriver driver;
    try
    {
      driver.init(config);
      ADD_FAILURE() << "init accepted a recipe with " << c.named;
    }
    catch (const UrException& e)
    {
      // The message has to carry the field in single quotes, for example 'ft_raw_wrench', so the
      // user can tell which line of the recipe is wrong.
      EXPECT_NE(std::string(e.what()).find("'" + c.named + "'"), std::string::npos) << e.what();
    }
    // Nothing went on to the primary interface.
    EXPECT_TRUE(rig.sim().receivedScripts().empty());
  }
}

TEST(SimRtdeWriter, outputsArriveAndOutOfRangeValuesSendNothing)
{
  SimRig rig(5);
  auto driver = rig.connect(false);
  driver->startRTDECommunication();
  auto& writer = driver->getRTDEWriter();
  auto& sim = rig.sim();

  // Applied one after the other: each must leave the earlier ones as they are.
  struct Step
  {
    const char* what;
    std::function<bool()> send;
    std::function<bool()> arrived;
  };
  // The simulator keeps all digital outputs in one word: standard pins from bit 0, configurable
  // from bit 8, tool from bit 16. Configurable pin 5 is therefore bit 13 and tool pin 1 is bit 17.
  // Each check compares the whole word, so it also notices a change to another output.
  const std::vector<Step> steps = {
    { "speed slider", [&] { return writer.sendSpeedSlider(0.4); },
      [&] { return std::abs(sim.targetSpeedFraction() - 0.4) < 1e-9; } },
    // The pendant moves the slider: later packages must leave it alone.
    { "slider moved on the robot", [&] {
        // Changes the simulator directly and sends nothing; returning true lets it run as a step
        // like the others.
        sim.setTargetSpeedFraction(0.9);
        return true;
      },
      [&] { return std::abs(sim.targetSpeedFraction() - 0.9) < 1e-9; } },
    { "standard digital output 3", [&] { return writer.sendStandardDigitalOutput(3, true); },
      [&] { return sim.digitalOutputs() == (1u << 3); } },
    { "configurable digital output 5", [&] { return writer.sendConfigurableDigitalOutput(5, true); },
      [&] { return sim.digitalOutputs() == ((1u << 3) | (1u << 13)); } },
    { "tool digital output 1", [&] { return writer.sendToolDigitalOutput(1, true); },
      [&] { return sim.digitalOutputs() == ((1u << 3) | (1u << 13) | (1u << 17)); } },
    { "standard digital output 3 off", [&] { return writer.sendStandardDigitalOutput(3, false); },
      [&] { return sim.digitalOutputs() == ((1u << 13) | (1u << 17)); } },
    { "standard analog output 1 at half voltage",
      [&] { return writer.sendStandardAnalogOutput(1, 0.5, AnalogOutputType::VOLTAGE); },
      [&] {
        // The writer takes a fraction of the range, so 0.5 shows as 5.0 V. Bit 3 of the types
        // marks analog output 1 as a voltage.
        return std::abs(std::get<double>(sim.field("standard_analog_output1")) - 5.0) < 1e-9 &&
               (std::get<uint32_t>(sim.field("analog_io_types")) & (1u << 3)) != 0;
      } },
  };
  for (const auto& step : steps)
  {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.send());
    EXPECT_TRUE(waitFor(step.arrived, LONG_WAIT));
  }
  // The output packages sent since then have not put the slider back to the 0.4 that was written
  // first.
  EXPECT_TRUE(std::abs(sim.targetSpeedFraction() - 0.9) < 1e-9);
  const auto inputs = sim.rtdeInputs();
  ASSERT_EQ(inputs.count("standard_analog_output_1"), 1u);
  EXPECT_DOUBLE_EQ(std::get<double>(inputs.at("standard_analog_output_1")), 0.5);
  // The mask has one bit for each output: 1 << 1 = 2 selects output 1 alone.
  EXPECT_EQ(std::get<uint8_t>(inputs.at("standard_analog_output_mask")), 2);

  // The count before the refused calls. Exactly one more package may arrive after it.
  const uint64_t packages = sim.rtdeInputPackages();
  // Each value lies just outside its range: pins run from 0 to 7, or 0 to 1 for tool and analog
  // outputs, and fractions from 0 to 1. NaN needs its own row because it compares false with both
  // limits.
  const std::vector<std::pair<const char*, std::function<bool()>>> refused = {
    { "slider above 1", [&] { return writer.sendSpeedSlider(1.01); } },
    { "slider below 0", [&] { return writer.sendSpeedSlider(-0.1); } },
    { "slider NaN", [&] { return writer.sendSpeedSlider(std::nan("")); } },
    { "standard pin 8", [&] { return writer.sendStandardDigitalOutput(8, true); } },
    { "configurable pin 8", [&] { return writer.sendConfigurableDigitalOutput(8, true); } },
    { "tool pin 2", [&] { return writer.sendToolDigitalOutput(2, true); } },
    { "analog pin 2", [&] { return writer.sendStandardAnalogOutput(2, 0.5); } },
    { "analog value above 1", [&] { return writer.sendStandardAnalogOutput(0, 1.5); } },
  };
  for (const auto& entry : refused)
    EXPECT_FALSE(entry.second()) << entry.first;
  // A valid package after them is the only one that arrives.
  ASSERT_TRUE(writer.sendSpeedSlider(0.7));
  EXPECT_TRUE(waitFor([&] { return std::abs(sim.targetSpeedFraction() - 0.7) < 1e-9; }, LONG_WAIT));
  // Read after the valid package has taken effect; a refused call that had sent something before
  // it would raise the count further.
  EXPECT_EQ(sim.rtdeInputPackages(), packages + 1);
  EXPECT_EQ(sim.digitalOutputs(), (1u << 13) | (1u << 17));
}

TEST(SimRtdeFaults, closedStreamEndsAndANewDriverConnectsAgain)
{
  SimRig rig(6);
  auto driver = rig.connect(false);
  driver->startRTDECommunication();
  // Makes sure the stream was running, so that the null below means its end and not a slow start.
  ASSERT_TRUE(waitFor([&] { return driver->getDataPackage() != nullptr; }, LONG_WAIT));

  rig.sim().closeChannel(robot_sim::Channel::Rtde);
  // Blocking reads come back (null) once the stream has ended, and stay null.
  ASSERT_TRUE(waitFor([&] { return driver->getDataPackage() == nullptr; }, LONG_WAIT));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(driver->getDataPackage(), nullptr);
  // Destroys the old driver first; assigning the new one directly would have both alive on the
  // same slot during the connect.
  driver.reset();

  driver = rig.connect(false);
  driver->startRTDECommunication();
  rig.sim().setRobotMode(3);
  // Mode 3 is set only after the reconnect, so a package showing it must come from the new stream.
  EXPECT_TRUE(packageWhere(*driver, [](const DataPackage& p) { return valueOf<int32_t>(p, "robot_mode") == 3; }));
}

TEST(SimRtdeFaults, malformedDataEndsTheStreamCleanlyOrIsSkipped)
{
  struct Case
  {
    robot_sim::Malformed kind;
    const char* logged;  // what the library reports
    bool stream_goes_on;
  };
  const std::vector<Case> cases = {
    { robot_sim::Malformed::RtdeTruncated, "RTDE stream ended", false },
    { robot_sim::Malformed::RtdeOversized, "RTDE stream ended", false },
    { robot_sim::Malformed::RtdeUnknownType, "Skipping RTDE package of unknown type 88", true },
    { robot_sim::Malformed::PrimaryGarbage, "Primary interface of", true },
  };
  // One controller serves all the cases, so each pass has to undo what it changed: the records are
  // cleared and the mode is set back to 7.
  SimRig rig(7);
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.logged);
    // A new capture in each pass, as two cases expect the same message and an earlier one must not
    // satisfy the later.
    LogCapture log;
    auto driver = rig.connect(false);
    driver->startRTDECommunication();
    ASSERT_TRUE(waitFor([&] { return driver->getDataPackage() != nullptr; }, LONG_WAIT));

    rig.sim().sendMalformed(c.kind);
    // The stream is read by whoever asks for packages.
    ASSERT_TRUE(waitFor(
        [&] {
          // Keeps reading because the bad data is only found when the stream is read. The log is
          // checked with no wait of its own, since waitFor already repeats the whole step.
          driver->getDataPackage();
          return log.logged(c.logged, std::chrono::milliseconds(0));
        },
        LONG_WAIT));
    if (c.stream_goes_on)
    {
      // Either mode differs from the 7 that each pass ends with, so a matching package must have
      // been sent after the malformed data.
      const int32_t mode = c.kind == robot_sim::Malformed::PrimaryGarbage ? 3 : 5;
      rig.sim().setRobotMode(mode);
      EXPECT_TRUE(
          packageWhere(*driver, [&](const DataPackage& p) { return valueOf<int32_t>(p, "robot_mode") == mode; }));
    }
    else
    {
      EXPECT_TRUE(waitFor([&] { return driver->getDataPackage() == nullptr; }, LONG_WAIT));
      // Asks once more, as the end of the stream must be lasting.
      EXPECT_EQ(driver->getDataPackage(), nullptr);
    }
    // The primary interface still takes scripts (reconnecting after garbage) and the calibration
    // that came before is kept.
    rig.sim().clearRecords();
    EXPECT_TRUE(driver->sendScript("set_tool_voltage(12)\n"));
    EXPECT_TRUE(waitFor([&] { return scriptsOn(rig.sim(), robot_sim::Channel::Primary).size() == 1; }, LONG_WAIT));
    // Compares with the hash from the first connection, so the malformed data must not have erased
    // or replaced it.
    EXPECT_TRUE(driver->checkCalibration(rig.sim().calibrationHash()));
    rig.sim().setRobotMode(7);
  }
}
