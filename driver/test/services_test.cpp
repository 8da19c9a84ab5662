// The driver's services and the "script_command" topic, called through ROS and checked against what
// the simulated controller received. Needs a ROS master (rostest). Addresses 127.0.0.160-179, host
// ports 24100-24299.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include <std_msgs/Bool.h>
#include <std_msgs/String.h>

#include "robot_fixture.h"
#include "tervala/korvan_log_handler.h"

using namespace tervala_test;
using robot_sim::Channel;

namespace
{
// Compared letter for letter with the exception text of the handlers called directly, and searched
// for in the log after a script is published without a robot. A change of wording in the driver
// has to be repeated here.
const char* const NOT_CONNECTED = "Trying to use the korvan_ member before it is initialized/connected.";
const float NAN_F = std::numeric_limits<float>::quiet_NaN();
const double NAN_D = std::numeric_limits<double>::quiet_NaN();
const double INF_D = std::numeric_limits<double>::infinity();

/// Reads the spline flag of any hardware interface.
struct SplineFlag : korvan::HardwareInterface
{
  // Naming the member through the derived struct satisfies the access rule for protected members,
  // while the pointer's type still names korvan::HardwareInterface. That is why it can be applied
  // to `f_->hw()`, which is not a SplineFlag.
  static std::atomic<bool> korvan::HardwareInterface::*flag()
  {
    return &SplineFlag::use_spline_interpolation_;
  }
};

// Gives each address byte its own block of ten host ports: 160 gets 24100 onwards, 173 gets 24230
// onwards. Two tests with different bytes therefore share neither address nor ports.
RobotSetup setup(int address_byte, robot_sim::Series series = robot_sim::Series::ESeries, bool headless = true)
{
  return RobotSetup(address_byte, 24100 + 10 * (address_byte - 160), series, headless);
}

/// An RTDE input value as an unsigned number (masks and bit fields).
uint64_t bits(const robot_sim::Value& value)
{
  return std::visit(
      [](const auto& v) -> uint64_t {
        using T = std::decay_t<decltype(v)>;
        // `v` is a reference to const, so the type is decayed first; is_integral is false for a
        // reference. A value that is not integral gives all ones, which equals none of the whole
        // masks the tests expect, so a field of the wrong type shows up as a failed comparison
        // instead of an exception.
        if constexpr (std::is_integral_v<T>)
          return static_cast<uint64_t>(v);
        else
          return ~uint64_t{ 0 };
      },
      value);
}

/// Whether a TCP connection to address:port is accepted.
bool accepts(const std::string& address, uint16_t port)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
  // Only the outcome of the connect matters. The probe sends nothing and is closed straight away,
  // so it does not linger as a further client of the simulator.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0;
  ::close(fd);
  return connected;
}

/// The input `name` as a number, if the simulator has received it.
std::optional<uint64_t> inputBits(const std::map<std::string, robot_sim::Value>& inputs, const std::string& name)
{
  const auto it = inputs.find(name);
  // An empty optional compares unequal to every number. A marker check such as `inputBits(...) ==
  // 1u` therefore stays false until the field has arrived and the wait goes on, where `at()` would
  // throw.
  if (it == inputs.end())
    return std::nullopt;
  return bits(it->second);
}

robot_sim::ScriptCommandFrame commandFrame(std::initializer_list<int32_t> values)
{
  // The frame starts as all zeros and the values fill it from the front, so `commandFrame({ 0 })`
  // is the all-zero frame. Comparing a received frame with the result also requires its unused
  // places to be zero. The copy has no bounds check: pass no more values than the frame holds.
  robot_sim::ScriptCommandFrame frame{};
  std::copy(values.begin(), values.end(), frame.begin());
  return frame;
}

std::vector<std::string> scriptsOn(const robot_sim::Controller& sim, Channel channel)
{
  // The order of receivedScripts() is kept. Callers rely on that when they take `back()` as the
  // latest script and `at(0)` as the robot program sent on connecting.
  std::vector<std::string> texts;
  for (const auto& script : sim.receivedScripts())
    if (script.channel == channel)
      texts.push_back(script.text);
  return texts;
}

/// A simulated controller with a connected driver whose robot program runs (headless), or whose
/// program never starts (not headless).
class Services : public ::testing::Test
{
protected:
  void connect(const RobotSetup& s)
  {
    f_ = std::make_unique<RobotFixture>(s);
    f_->connect();
    if (s.headless)
    {
      // A GoogleTest ASSERT leaves only the function it stands in, and needs that function to
      // return void. When the program does not connect back the failure is recorded here, but the
      // calling test still goes on with its next statement.
      ASSERT_TRUE(f_->waitForProgram()) << "the robot program did not connect back";
    }
  }

  /// Calls through one persistent client per service, so a test's hundreds of calls do not each
  /// look the service up and open a connection.
  template <class Service>
  bool call(const std::string& name, Service& srv)
  {
    // The full name is the key of the client map, so the same short name under another node handle
    // namespace gets a client of its own.
    const std::string resolved = f_->nh().resolveName(name);
    auto& client = clients_[resolved];
    // True for the empty client that the map lookup has just created, and again once a persistent
    // connection has dropped, for instance after `f_` was replaced. In both cases a new client is
    // made before the call.
    if (!client.isValid())
      client = f_->nh().serviceClient<Service>(resolved, true);
    return client.call(srv);
  }

  ur_msgs::SetIO::Response setIO(int8_t fun, int8_t pin, float state)
  {
    ur_msgs::SetIO srv;
    srv.request.fun = fun;
    srv.request.pin = pin;
    srv.request.state = state;
    // Two results must be kept apart: call() tells whether the handler answered at all, and
    // `success` inside the response tells whether it accepted the request. The first is checked
    // here, the second is left to the test, because many cases expect a refusal.
    EXPECT_TRUE(call("set_io", srv));
    return srv.response;
  }

  bool setSpeedSlider(double fraction)
  {
    ur_msgs::SetSpeedSliderFraction srv;
    srv.request.speed_slider_fraction = fraction;
    EXPECT_TRUE(call("set_speed_slider", srv));
    return srv.response.success;
  }

  std_srvs::Trigger::Response trigger(const std::string& name)
  {
    std_srvs::Trigger srv;
    // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT. After a
    // failed call the caller gets a default response, with `success` false and an empty message.
    EXPECT_TRUE(call(name, srv));
    return srv.response;
  }

  bool setPayload(float mass, double x, double y, double z)
  {
    ur_msgs::SetPayload srv;
    srv.request.mass = mass;
    srv.request.center_of_gravity.x = x;
    srv.request.center_of_gravity.y = y;
    srv.request.center_of_gravity.z = z;
    EXPECT_TRUE(call("set_payload", srv));
    return srv.response.success;
  }

  /// Sends one RTDE package through `marker` (recognised by `is_marker` in the simulator's last
  /// input values) and waits for it. Returns how many packages came before it since the last
  /// clearRecords(); the connection keeps packages in order.
  std::optional<uint64_t>
  rtdePackagesBefore(const std::function<void()>& marker,
                     const std::function<bool(const std::map<std::string, robot_sim::Value>&)>& is_marker)
  {
    marker();
    // Waits for the content of the marker, not for a number of packages, because the tested call
    // may have sent none. The marker must therefore set something the tested call leaves alone, or
    // the wait could end on the wrong package.
    if (!waitFor([&] { return is_marker(f_->sim().rtdeInputs()); }))
      return std::nullopt;
    // The marker itself is in the count. With one package from the tested call the counter stands
    // at 2 and the result is 1; with a refused call it stands at 1 and the result is 0.
    return f_->sim().rtdeInputPackages() - 1;
  }

  /// Marker: the speed slider at 0.25.
  std::optional<uint64_t> rtdePackagesBeforeSpeedSlider()
  {
    return rtdePackagesBefore([&] { EXPECT_TRUE(setSpeedSlider(0.25)); },
                              [](const auto& inputs) { return inputBits(inputs, "speed_slider_mask") == 1u; });
  }

  /// Script command frames that came before a zero_ftsensor marker frame; nothing when it did not come.
  std::optional<std::vector<robot_sim::ScriptCommandFrame>> framesBeforeMarker()
  {
    // The marker goes the same way as the frames under test, so whatever was sent earlier is
    // already recorded when it shows up. It needs a connected robot program and a controller of
    // major version 5 or later, since zero_ftsensor is refused below that.
    EXPECT_TRUE(trigger("zero_ftsensor").success);
    if (!waitFor([&] {
          const auto frames = f_->sim().scriptCommands();
          return !frames.empty() && frames.back() == commandFrame({ 0 });
        }))
      return std::nullopt;
    // The list is fetched again after the wait. Nothing else sends in the meantime, so its last
    // entry is still the marker, and removing it leaves the frames of the tested call.
    auto frames = f_->sim().scriptCommands();
    frames.pop_back();
    return frames;
  }

  /// Publishes on "script_command" once the driver's subscription is connected.
  void publishScript(const std::string& text)
  {
    if (!script_publisher_)
    {
      script_publisher_ = f_->nh().advertise<std_msgs::String>("script_command", 1);
      // A message published before the subscriber has connected is not delivered to it, so the
      // first use waits for the connection. The publisher is then kept, and later calls in the
      // same test publish at once.
      ASSERT_TRUE(waitFor([&] { return script_publisher_.getNumSubscribers() > 0; }));
    }
    std_msgs::String msg;
    msg.data = text;
    script_publisher_.publish(msg);
  }

  /// Waits until the simulator has received `expected` as the last script on the primary interface.
  bool primaryScriptArrives(const std::string& expected)
  {
    return waitFor([&] {
      // Only the latest script is compared. If the same text was already the last one received,
      // this returns true at once, so callers either use a new text each time or call
      // clearRecords() before publishing.
      const auto scripts = scriptsOn(f_->sim(), Channel::Primary);
      return !scripts.empty() && scripts.back() == expected;
    });
  }

  // Members are destroyed in reverse order: first the service clients, then the publisher, and the
  // fixture with its node handle last.
  std::unique_ptr<RobotFixture> f_;
  ros::Publisher script_publisher_;
  std::map<std::string, ros::ServiceClient> clients_;
};
}  // namespace

// ---------------------------------------------------------------------------------------------
// Without a robot connection
// ---------------------------------------------------------------------------------------------

TEST_F(Services, WithoutAConnection)
{
  f_ = std::make_unique<RobotFixture>(setup(160));
  // Only init() is called, not connect(), so the services are advertised while the driver has no
  // robot to talk to.
  f_->init();
  LogCapture log;

  // Raising handlers: the ROS call fails, the handler throws the not-connected error.
  ur_msgs::SetSpeedSliderFraction slider;
  slider.request.speed_slider_fraction = 0.5;
  ur_msgs::SetIO io;
  io.request.fun = ur_msgs::SetIO::Request::FUN_SET_DIGITAL_OUT;
  io.request.pin = 1;
  // A state that set_io refuses even with a robot. The test still expects the not-connected error,
  // which fixes the order: the connection is checked before the value.
  io.request.state = NAN_F;
  std_srvs::Trigger resend;
  std_srvs::Trigger zero;
  ur_msgs::GetRobotSoftwareVersion version;
  EXPECT_FALSE(call("set_speed_slider", slider));
  EXPECT_FALSE(call("set_io", io));
  EXPECT_FALSE(call("resend_robot_program", resend));
  EXPECT_FALSE(call("zero_ftsensor", zero));
  EXPECT_FALSE(call("get_robot_software_version", version));
  // The same handlers are now called directly. Through ROS an exception arrives merely as a failed
  // call, so its type and text can be compared only in this process. The requests filled in above
  // are used again.
  const std::vector<std::pair<const char*, std::function<void()>>> raising = {
    { "set_speed_slider", [&] { f_->hw().setSpeedSlider(slider.request, slider.response); } },
    { "set_io", [&] { f_->hw().setIO(io.request, io.response); } },
    { "resend_robot_program", [&] { f_->hw().resendRobotProgram(resend.request, resend.response); } },
    { "zero_ftsensor", [&] { f_->hw().zeroFTSensor(zero.request, zero.response); } },
    { "get_robot_software_version", [&] { f_->hw().getRobotSoftwareVersion(version.request, version.response); } },
  };
  for (const auto& handler : raising)
  {
    SCOPED_TRACE(handler.first);
    try
    {
      handler.second();
      ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_STREQ(e.what(), NOT_CONNECTED);
    }
  }

  // set_payload answers false with an error; set_analog_output answers false and logs nothing.
  log.clear();
  // In contrast to the handlers above, this one completes the ROS call and reports the problem in
  // the response; setPayload() would record a failure if the call itself failed.
  EXPECT_FALSE(setPayload(1.0f, 0.0, 0.0, 0.0));
  EXPECT_TRUE(log.contains(ros::console::levels::Error, "Set payload failed, robot not connected"));
  // Cleared so that the check for an empty log below covers the analog output call alone and not
  // the payload error just logged.
  log.clear();
  ur_msgs::SetAnalogOutput analog;
  analog.request.data.pin = 0;
  analog.request.data.domain = ur_msgs::Analog::VOLTAGE;
  analog.request.data.state = 0.5f;
  ASSERT_TRUE(call("set_analog_output", analog));
  EXPECT_FALSE(analog.response.success);
  EXPECT_TRUE(log.lines().empty());

  // Flags work without a robot.
  const auto hand_back = trigger("hand_back_control");
  EXPECT_TRUE(hand_back.success);
  EXPECT_EQ(hand_back.message, "No control active. Nothing to do.");
  // Goes through off, on and off again, so both directions are covered and interpolation ends
  // switched off for the rest of the test.
  for (const bool on : { false, true, false })
  {
    std_srvs::SetBool spline;
    spline.request.data = on;
    ASSERT_TRUE(call("activate_spline_interpolation", spline));
    EXPECT_TRUE(spline.response.success);
    EXPECT_EQ(spline.response.message, on ? "Activated spline interpolation in forward trajectory mode." :
                                            "Deactivated spline interpolation in forward trajectory mode.");
    // The member is read as well as the message, because an answer with the right text would not
    // prove that the flag had changed.
    EXPECT_EQ((f_->hw().*SplineFlag::flag()).load(), on);
  }

  // A script without a robot is logged; the driver keeps serving.
  log.clear();
  publishScript("textmsg(\"lost\")");
  // A topic gives no reply and its callback runs at some later time, so the logged error is what
  // the test waits for. The service call after it shows that the exception did not stop the driver
  // from handling callbacks.
  EXPECT_TRUE(waitFor([&] { return log.contains(ros::console::levels::Error, NOT_CONNECTED); }));
  EXPECT_EQ(trigger("hand_back_control").message, "No control active. Nothing to do.");

  // Once connected, the same script goes out.
  ASSERT_TRUE(f_->hw().tryConnectUrClient());
  publishScript("textmsg(\"found\")");
  EXPECT_TRUE(primaryScriptArrives("textmsg(\"found\")\n"));
}

// ---------------------------------------------------------------------------------------------
// set_io, set_speed_slider, set_analog_output
// ---------------------------------------------------------------------------------------------

TEST_F(Services, SetIoReachesTheOutputThePinNames)
{
  connect(setup(161));
  using Req = ur_msgs::SetIO::Request;

  // Where function 1 sends a pin: the RTDE field pair and bit, or nothing for a pin out of range.
  struct Digital
  {
    const char* field;
    int bit;
  };
  // The bit is the pin number less the first pin of its group: pin 15 belongs to the group that
  // begins at 8, hence bit 7, and pin 17 to the one that begins at 16, hence bit 1. The values on
  // both sides of each group border are listed.
  const std::map<int, std::optional<Digital>> digital = {
    { 1, Digital{ "standard_digital_output", 1 } },
    { 7, Digital{ "standard_digital_output", 7 } },
    { 8, Digital{ "configurable_digital_output", 0 } },
    { 15, Digital{ "configurable_digital_output", 7 } },
    { 16, Digital{ "tool_digital_output", 0 } },
    { 17, Digital{ "tool_digital_output", 1 } },
    { 18, std::nullopt },  // tool output 2 does not exist
    { -1, std::nullopt },  // standard output 255
  };
  // Per state: the digital value (nothing: refused), the analog value, and the tool voltage.
  struct State
  {
    float state;
    std::optional<bool> on;
    std::optional<double> analog;
    std::optional<int> volts;
  };
  // One number is read in three ways. 12.9 counts as on for a digital output, is refused as an
  // analog value because it lies above 1, and becomes 12 as a voltage. 0.5 is on, is a valid
  // analog value and is cut to 0 V, while 1.0 would be 1 V and is refused.
  const std::vector<State> states = {
    { 0.0f, false, 0.0, 0 },
    { 1.0f, true, 1.0, std::nullopt },
    { 0.5f, true, 0.5, 0 },
    { NAN_F, std::nullopt, std::nullopt, std::nullopt },
    { 12.9f, true, std::nullopt, 12 },
    { 24.0f, true, std::nullopt, 24 },
  };
  const std::vector<const char*> masks = { "standard_digital_output_mask", "configurable_digital_output_mask",
                                           "tool_digital_output_mask", "standard_analog_output_mask" };
  LogCapture log;

  // FUN_SET_FLAG and -1 are functions the driver does not carry out. Both end in the last branch
  // below, whatever the pin and state.
  const std::vector<int8_t> functions = { Req::FUN_SET_DIGITAL_OUT, Req::FUN_SET_FLAG, Req::FUN_SET_ANALOG_OUT,
                                          Req::FUN_SET_TOOL_VOLTAGE, -1 };
  for (const int8_t fun : functions)
  {
    for (const auto& pin : digital)
    {
      for (const auto& s : states)
      {
        SCOPED_TRACE("fun " + std::to_string(fun) + ", pin " + std::to_string(pin.first) + ", state " +
                     std::to_string(s.state));
        // There are 240 combinations: five functions, eight pins and six states. Records and log
        // are emptied for each, since the package, frame and message counts below hold for a
        // single call.
        f_->sim().clearRecords();
        log.clear();
        const bool success = setIO(fun, static_cast<int8_t>(pin.first), s.state).success;

        // The one RTDE package it may have sent, read before the marker package overwrites it.
        std::map<std::string, uint64_t> package_masks;
        std::map<std::string, robot_sim::Value> package;
        // `s.on` is tested for having a value, not for being true. State 0.0 holds `false` and
        // still expects a package, one that switches the output off; only NaN has no value. For
        // analog outputs, pin 1 is the one pin in the table that exists.
        const bool rtde_expected = (fun == Req::FUN_SET_DIGITAL_OUT && pin.second && s.on) ||
                                   (fun == Req::FUN_SET_ANALOG_OUT && pin.first == 1 && s.analog);
        if (rtde_expected)
        {
          ASSERT_TRUE(waitFor([&] { return f_->sim().rtdeInputPackages() >= 1; }));
          package = f_->sim().rtdeInputs();
          for (const char* mask : masks)
            package_masks[mask] = bits(package.at(mask));
        }
        // Besides counting, this catches a package from a call that should have sent none, and a
        // second one from a call that should have sent one.
        EXPECT_EQ(rtdePackagesBeforeSpeedSlider(), std::optional<uint64_t>(rtde_expected ? 1 : 0));
        const auto frames = framesBeforeMarker();
        ASSERT_TRUE(frames.has_value());

        if (fun == Req::FUN_SET_DIGITAL_OUT)
        {
          EXPECT_EQ(success, pin.second && s.on);
          if (pin.second && s.on)
          {
            const std::string mask = std::string(pin.second->field) + "_mask";
            // Just one bit in one mask may be set, so no other output is touched. For pin 15 the
            // configurable mask is 1 << 7 = 128 and the other three are 0.
            for (const char* m : masks)
              EXPECT_EQ(package_masks[m], m == mask ? (1u << pin.second->bit) : 0u) << m;
            EXPECT_EQ((bits(package.at(pin.second->field)) >> pin.second->bit) & 1u, *s.on ? 1u : 0u);
          }
          // Holds for each pin in the table, including those out of range: a NaN for pin 18 is
          // still reported once as not finite.
          if (!s.on)
          {
            EXPECT_EQ(log.count(ros::console::levels::Error, "is not a finite number"), 1u);
          }
          EXPECT_TRUE(frames->empty());
        }
        else if (fun == Req::FUN_SET_ANALOG_OUT)
        {
          EXPECT_EQ(success, pin.first == 1 && s.analog.has_value());
          if (rtde_expected)
          {
            // Pin 1 is bit 1, hence the mask value 2. The accepted states 0, 0.5 and 1 have exact
            // float and double forms, so the value below can be compared without a tolerance.
            for (const char* m : masks)
              EXPECT_EQ(package_masks[m], m == std::string("standard_analog_output_mask") ? 2u : 0u) << m;
            EXPECT_EQ(std::get<double>(package.at("standard_analog_output_1")), *s.analog);
          }
          EXPECT_TRUE(frames->empty());
        }
        else if (fun == Req::FUN_SET_TOOL_VOLTAGE)
        {
          // The pin plays no part; the state is cut toward zero, and only 0, 12 and 24 V exist.
          EXPECT_EQ(success, s.volts.has_value());
          if (s.volts)
          {
            // Command 2 carries the voltage times 1,000,000. State 12.9 is first cut to 12 and
            // arrives as 12000000.
            EXPECT_EQ(*frames, std::vector<robot_sim::ScriptCommandFrame>{ commandFrame({ 2, *s.volts * 1000000 }) });
          }
          else
          {
            EXPECT_TRUE(frames->empty());
          }
        }
        else
        {
          EXPECT_FALSE(success);
          EXPECT_TRUE(frames->empty());
          // The message prints the function as an unsigned 32-bit number, so -1 appears as 2^32 -
          // 1. The other functions are positive and print as they are.
          const std::string number = fun == -1 ? "4294967295" : std::to_string(fun);
          EXPECT_TRUE(log.contains(ros::console::levels::Error,
                                   "Cannot execute function " + number + ". This is not (yet) supported."));
        }
      }
    }
  }
}

TEST_F(Services, SpeedSliderTakesFractionsFromZeroToOne)
{
  connect(setup(162));
  // The slider is what is being tested here, so the marker has to be something else: digital
  // output 0, whose mask is 1.
  const auto digital_marker = [&] {
    return rtdePackagesBefore(
        [&] { EXPECT_TRUE(setIO(ur_msgs::SetIO::Request::FUN_SET_DIGITAL_OUT, 0, 1.0f).success); },
        [](const auto& inputs) { return inputBits(inputs, "standard_digital_output_mask") == 1u; });
  };
  const struct
  {
    double fraction;
    bool sent;
  } cases[] = { { 0.0, true },   { 1.0, true },    { 0.5, true },    { 1.0000001, false },
                { -0.1, false }, { NAN_D, false }, { INF_D, false }, { -INF_D, false } };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.fraction);
    f_->sim().clearRecords();
    EXPECT_EQ(setSpeedSlider(c.fraction), c.sent);
    if (c.sent)
    {
      ASSERT_TRUE(waitFor([&] { return f_->sim().rtdeInputPackages() >= 1; }));
      const auto inputs = f_->sim().rtdeInputs();
      EXPECT_EQ(bits(inputs.at("speed_slider_mask")), 1u);
      EXPECT_EQ(std::get<double>(inputs.at("speed_slider_fraction")), c.fraction);
    }
    EXPECT_EQ(digital_marker(), std::optional<uint64_t>(c.sent ? 1 : 0));
  }
  // The last accepted fraction was 0.5 and five refused ones followed it. Had any of them been
  // clamped and sent, the target would now be 0 or 1.
  EXPECT_EQ(f_->sim().targetSpeedFraction(), 0.5);
}

TEST_F(Services, AnalogOutputTakesTheDomainByName)
{
  connect(setup(163));
  const struct
  {
    uint8_t domain;
    bool success;
    // Expected bit 0 of the type field, the bit of output 0: 1 for voltage and 0 for current. It
    // is not compared for the refused domain, where no package is sent.
    uint64_t type_bit;
  } cases[] = { { ur_msgs::Analog::VOLTAGE, true, 1 }, { ur_msgs::Analog::CURRENT, true, 0 }, { 7, false, 0 } };
  // Lives through the whole loop and is not cleared, so the count at the end spans all three
  // calls: the unknown domain is reported once and the two valid ones do not cause that message.
  LogCapture log;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(int(c.domain));
    f_->sim().clearRecords();
    ur_msgs::SetAnalogOutput srv;
    srv.request.data.pin = 0;
    srv.request.data.domain = c.domain;
    srv.request.data.state = 0.75f;
    ASSERT_TRUE(call("set_analog_output", srv));
    EXPECT_EQ(srv.response.success, c.success);
    if (c.success)
    {
      ASSERT_TRUE(waitFor([&] { return f_->sim().rtdeInputPackages() >= 1; }));
      const auto inputs = f_->sim().rtdeInputs();
      EXPECT_EQ(bits(inputs.at("standard_analog_output_mask")), 1u);
      EXPECT_EQ(bits(inputs.at("standard_analog_output_type")) & 1u, c.type_bit);
      EXPECT_EQ(std::get<double>(inputs.at("standard_analog_output_0")), 0.75);
    }
    EXPECT_EQ(rtdePackagesBeforeSpeedSlider(), std::optional<uint64_t>(c.success ? 1 : 0));
  }
  EXPECT_EQ(log.count(ros::console::levels::Error, "Analog output domain 7 is unknown"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Payload, force-torque sensor, version, program, hand-back
// ---------------------------------------------------------------------------------------------

TEST_F(Services, PayloadIsCheckedBeforeItIsSent)
{
  const struct
  {
    const char* what;
    float mass;
    double x, y, z;
    // A fragment is enough, but it must occur in exactly one error. Some rows include the printed
    // values, so those also pin down how the driver formats them.
    const char* error;  // part of the ERROR logged
  } bad[] = {
    { "negative mass", -5.0f, 0.0, 0.0, 0.1, "Set payload failed: the mass (-5 kg)" },
    { "NaN mass", NAN_F, 0.0, 0.0, 0.1, "Set payload failed: the mass (nan kg)" },
    { "infinite mass", std::numeric_limits<float>::infinity(), 0.0, 0.0, 0.1, "Set payload failed" },
    { "NaN centre of gravity", 1.0f, 0.0, NAN_D, 0.1, "centre of gravity (0, nan, 0.1 m)" },
    { "infinite centre of gravity", 1.0f, 0.0, 0.0, -INF_D, "Set payload failed" },
    // Finite, but more than the robot link carries: the library refuses it.
    { "huge mass", 1e30f, 0.0, 0.0, 0.1, "payload mass" },
    { "huge centre of gravity", 1.0f, 1e300, 0.0, 0.1, "payload centre of gravity" },
  };
  // A payload travels by one of two routes: as a command frame to the connected robot program, or
  // as a URScript on the primary interface when no program runs. The same refusals must hold on
  // both.
  for (const bool program : { true, false })
  {
    SCOPED_TRACE(program ? "robot program connected" : "URScript");
    // The old fixture is released first. Without this, the assignment in connect() would build the
    // new one while the old one was still alive.
    f_.reset();
    connect(setup(program ? 164 : 165, robot_sim::Series::ESeries, program));
    LogCapture log;
    for (const auto& b : bad)
    {
      SCOPED_TRACE(b.what);
      log.clear();
      EXPECT_FALSE(setPayload(b.mass, b.x, b.y, b.z));
      EXPECT_EQ(log.count(ros::console::levels::Error, b.error), 1u);
    }
    ASSERT_TRUE(setPayload(2.5f, 0.1, -0.02, 0.001));
    if (program)
    {
      ASSERT_TRUE(waitFor([&] { return !f_->sim().scriptCommands().empty(); }));
      // Command 1 is followed by the mass and the centre of gravity times 1,000,000, so -0.02
      // becomes -20000. At that scale an int32_t ends near 2147, far below the 1e30 refused
      // earlier. As this is the only frame, none of the bad payloads was sent.
      EXPECT_EQ(f_->sim().scriptCommands(),
                std::vector<robot_sim::ScriptCommandFrame>{ commandFrame({ 1, 2500000, 100000, -20000, 1000 }) });
      EXPECT_EQ(scriptsOn(f_->sim(), Channel::Primary).size(), 1u);  // the robot program only
    }
    else
    {
      const std::string expected = "sec payload():\n  set_payload(2.5, [0.1, -0.02, 0.001])\nend\n";
      ASSERT_TRUE(primaryScriptArrives(expected));
      EXPECT_EQ(scriptsOn(f_->sim(), Channel::Primary), std::vector<std::string>{ expected });
      EXPECT_TRUE(f_->sim().scriptCommands().empty());
    }
    // Whichever route was taken, the simulated controller must end up with the new mass. It takes
    // it over some time after the command arrives, hence the wait.
    EXPECT_TRUE(waitFor([&] { return std::get<double>(f_->sim().field("payload")) == 2.5; }));
  }
}

TEST_F(Services, ForceTorqueZeroingAndVersionByControllerSeries)
{
  const struct
  {
    robot_sim::Series series;
    robot_sim::SoftwareVersion version;
    bool zeroed;
    const char* message;
  } cases[] = {
    { robot_sim::Series::ESeries, { 5, 0, 0, 0 }, true, "" },
    { robot_sim::Series::CB3,
      { 3, 15, 7, 106 },
      false,
      "Zeroing the Force-Torque sensor is only available for e-Series robots (Major version >= 5). This robot's "
      "version is 3.15.7-106" },
    { robot_sim::Series::CB3,
      { 4, 99, 0, 1 },
      false,
      "Zeroing the Force-Torque sensor is only available for e-Series robots (Major version >= 5). This robot's "
      "version is 4.99.0-1" },
  };
  // Increased for each case, so the three controllers use 166, 167 and 168. The next test begins
  // at 169.
  int address = 166;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.version.text());
    f_.reset();
    RobotSetup s = setup(address++, c.series);
    // Has to be set before connect(), which builds the fixture from this setup. Version 4.99 lies
    // just under the limit of 5 and must still be refused.
    s.version = c.version;
    connect(s);
    LogCapture log;

    ur_msgs::GetRobotSoftwareVersion version;
    ASSERT_TRUE(call("get_robot_software_version", version));
    EXPECT_EQ(version.response.major, c.version.major);
    EXPECT_EQ(version.response.minor, c.version.minor);
    EXPECT_EQ(version.response.bugfix, c.version.bugfix);
    EXPECT_EQ(version.response.build, c.version.build);

    const auto zero = trigger("zero_ftsensor");
    EXPECT_EQ(zero.success, c.zeroed);
    EXPECT_EQ(zero.message, c.message);
    if (c.zeroed)
    {
      EXPECT_TRUE(waitFor([&] { return !f_->sim().scriptCommands().empty(); }));
      EXPECT_EQ(f_->sim().scriptCommands(), std::vector<robot_sim::ScriptCommandFrame>{ commandFrame({ 0 }) });
    }
    else
    {
      EXPECT_TRUE(log.contains(ros::console::levels::Error, c.message));
      // Nothing reached the robot: a payload sent afterwards is the first command it sees.
      ASSERT_TRUE(setPayload(1.0f, 0.0, 0.0, 0.0));
      ASSERT_TRUE(waitFor([&] { return !f_->sim().scriptCommands().empty(); }));
      // If the refused zeroing had sent its command, the first frame would begin with 0. A 1 shows
      // that the payload came first.
      EXPECT_EQ(f_->sim().scriptCommands().front()[0], 1);
      EXPECT_EQ(scriptsOn(f_->sim(), Channel::Primary).size(), 1u);
    }
  }
}

TEST_F(Services, ResendRobotProgramInHeadlessModeOnly)
{
  connect(setup(169));
  const std::string program = scriptsOn(f_->sim(), Channel::Primary).at(0);
  const auto ok = trigger("resend_robot_program");
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.message, "Successfully resent robot program");
  EXPECT_TRUE(waitFor([&] { return scriptsOn(f_->sim(), Channel::Primary).size() == 2; }));
  // The additional parentheses keep the macro from taking the comma between the braces as the
  // start of another argument.
  EXPECT_EQ(scriptsOn(f_->sim(), Channel::Primary), (std::vector<std::string>{ program, program }));
  EXPECT_TRUE(f_->waitForProgram());

  // The primary interface goes away and stays away.
  f_->sim().setRefuseConnections(Channel::Primary, true);
  ASSERT_TRUE(waitFor([&] { return !accepts(f_->address(), f_->sim().config().primary_port); }));
  f_->sim().closeChannel(Channel::Primary);
  const auto failed = [&] {
    const auto response = trigger("resend_robot_program");
    return !response.success && response.message == "Could not resend robot program";
  };
  // Tried repeatedly, because TCP may still accept a write shortly after the other side has
  // closed. The failure shows only once the driver's socket has noticed.
  EXPECT_TRUE(waitFor(failed));

  f_.reset();
  connect(setup(170, robot_sim::Series::ESeries, false));
  EXPECT_FALSE(ros::service::exists(f_->nh().resolveName("resend_robot_program"), false));
  // Shows that the driver does advertise its services in this mode, so the missing resend service
  // is not just a driver that is not up yet.
  EXPECT_TRUE(ros::service::exists(f_->nh().resolveName("hand_back_control"), false));
}

TEST_F(Services, HandBackControlTwice)
{
  connect(setup(171));
  TopicRecorder<std_msgs::Bool> running(f_->nh(), "robot_program_running");
  ASSERT_TRUE(running.waitForCount(1));
  // The recorder must have seen the program running first; otherwise a late `true` could arrive
  // after the count below is taken and look like a message caused by handing back.
  ASSERT_TRUE(waitFor([&] { return running.messages().back().data; }));
  f_->sim().clearRecords();
  const std::size_t published = running.count();

  const auto first = trigger("hand_back_control");
  EXPECT_TRUE(first.success);
  EXPECT_EQ(first.message, "Deactivated control");
  EXPECT_FALSE(f_->hw().robot_program_running_.load());
  const auto second = trigger("hand_back_control");
  EXPECT_TRUE(second.success);
  EXPECT_EQ(second.message, "No control active. Nothing to do.");

  // Sends nothing and publishes nothing; the robot program stays connected.
  ros::WallDuration(0.3).sleep();
  EXPECT_EQ(running.count(), published);
  EXPECT_TRUE(f_->sim().receivedScripts().empty());
  EXPECT_TRUE(f_->sim().scriptCommands().empty());
  EXPECT_TRUE(f_->sim().externalControlConnected());
}

// ---------------------------------------------------------------------------------------------
// The script topic
// ---------------------------------------------------------------------------------------------

TEST_F(Services, ScriptTopicSendsTextLines)
{
  connect(setup(172));
  LogCapture log;
  // Drops the robot program that was sent on connecting, so the total at the end counts only what
  // this test publishes.
  f_->sim().clearRecords();
  const struct
  {
    const char* what;
    std::string text;
    std::string received;
  } cases[] = {
    { "one line without a line feed", "textmsg(\"one\")", "textmsg(\"one\")\n" },
    { "a line feed already there", "textmsg(\"two\")\n", "textmsg(\"two\")\n" },
    // The program is complete only with the line feed after "end".
    { "a program", "def prog():\n  textmsg(\"three\")\nend", "def prog():\n  textmsg(\"three\")\nend\n" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    publishScript(c.text);
    EXPECT_TRUE(primaryScriptArrives(c.received));
  }
  // An empty text goes out as a bare line feed, which the robot ignores; the library would refuse
  // an empty script with an error.
  publishScript("");
  publishScript("textmsg(\"after empty\")");
  EXPECT_TRUE(primaryScriptArrives("textmsg(\"after empty\")\n"));
  EXPECT_EQ(log.count(ros::console::levels::Error, ""), 0u);
  // Three scripts from the table and the one after the empty text. The bare line feed adds none.
  EXPECT_EQ(scriptsOn(f_->sim(), Channel::Primary).size(), 4u);
}

TEST_F(Services, ScriptTopicRefusesNulBytesAndOversizedScripts)
{
  connect(setup(173));
  const std::size_t limit = 1 << 20;  // the simulated controller's limit, without the final line feed
  // Builds a statement of exactly `size` bytes. Head and tail take 9 and 2 of them, so the limit
  // of 1048576 needs 1048565 filler characters. `size` must be at least 11, as the unsigned
  // subtraction would wrap below that.
  const auto statement = [](std::size_t size) {
    const std::string head = "textmsg(\"";
    const std::string tail = "\")";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  LogCapture log;

  // At the limit the script goes out whole, with or without its line feed.
  for (const std::string& text : { statement(limit), statement(limit) + "\n" })
  {
    f_->sim().clearRecords();
    publishScript(text);
    EXPECT_TRUE(waitFor([&] { return scriptsOn(f_->sim(), Channel::Primary).size() == 1; }));
    EXPECT_EQ(scriptsOn(f_->sim(), Channel::Primary), std::vector<std::string>{ statement(limit) + "\n" });
  }

  const struct
  {
    const char* what;
    std::string text;
    // The final line feed is not counted, so both oversized rows report 1048577 bytes. The NUL
    // rows give their length explicitly because a string built from a plain literal would stop at
    // the NUL; its position, 12, counts from zero.
    const char* error;
  } refused[] = {
    { "one byte over the limit", statement(limit + 1), "Script not sent: 1048577 bytes" },
    { "over the limit with its line feed", statement(limit + 1) + "\n", "Script not sent: 1048577 bytes" },
    { "a NUL byte", std::string("textmsg(\"a\")\0textmsg(\"b\")", 25),
      "Script not sent: it holds a NUL byte at position 12." },
    { "a NUL byte at the end", std::string("textmsg(\"a\")\0", 13), "NUL byte" },
  };
  for (const auto& r : refused)
  {
    SCOPED_TRACE(r.what);
    f_->sim().clearRecords();
    // Needed for the count of one below: two rows expect the same message, and the second would
    // otherwise find two.
    log.clear();
    publishScript(r.text);
    EXPECT_TRUE(waitFor([&] { return log.count(ros::console::levels::Error, r.error) == 1; }));
    // The next script is the only one the robot sees, on the same connection.
    publishScript("textmsg(\"next\")");
    EXPECT_TRUE(primaryScriptArrives("textmsg(\"next\")\n"));
    EXPECT_EQ(scriptsOn(f_->sim(), Channel::Primary), std::vector<std::string>{ "textmsg(\"next\")\n" });
  }
  EXPECT_EQ(log.count(ros::console::levels::Info, "Reconnecting to the primary interface"), 0u);
}

TERVALA_ROSTEST_MAIN("services_test", korvan::registerUrclLogHandler())
