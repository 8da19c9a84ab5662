// The IO adapter program: node "zantor_io_client_adapter".
#include "zantor_ur_io_adapter/zantor_ur_io_adapter.h"
#include "zantor_ur_io_adapter/ur_program_loader.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <ros/ros.h>
#include <ros/topic.h>
#include <sensor_msgs/JointState.h>
#include <ur_msgs/SetIO.h>

namespace
{
// The leading "~" makes this name private to the node: once ros::init() has set the node name it
// resolves to /zantor_io_client_adapter/robot_ip.
const std::string ROBOT_IP_KEY = "~robot_ip";
const std::string GRIPPER_PARAMS_PREFIX_KEY = "~gripper_params_prefix";
const std::string DEFAULT_GRIPPER_PARAMS_PREFIX = "/robot_description_end_effectors/gripper_group/";
// From here to joint_value_open these are only tails: init() appends each to the gripper prefix,
// so with the default prefix this one is read as
// /robot_description_end_effectors/gripper_group/enable_control_hand.
const std::string ENABLE_CONTROL_HAND_KEY = "enable_control_hand";
const std::string OPEN_HAND_SIGNAL_NUMBER_KEY = "open_hand_signal_number";
const std::string CLOSE_HAND_SIGNAL_NUMBER_KEY = "close_hand_signal_number";
const std::string IS_OPEN_SIGNAL_NUMBER_KEY = "is_open_signal_number";
const std::string IS_CLOSED_SIGNAL_NUMBER_KEY = "is_closed_signal_number";
const std::string IS_OPEN_LOW_ACTIVE_KEY = "is_open_low_active";
const std::string IS_CLOSED_LOW_ACTIVE_KEY = "is_closed_low_active";
const std::string JOINT_FINGER_NAME_KEY = "joint_finger_name";
const std::string JOINT_VALUE_CLOSED_KEY = "joint_value_closed";
const std::string JOINT_VALUE_OPEN_KEY = "joint_value_open";
const std::string JOINT_STATES_TOPIC = "joint_states";
const std::string IO_STATES_TOPIC = "/ur_hardware_interface/io_states";
const std::string SET_IO_SERVICE = "ur_hardware_interface/set_io";

// Seconds that readSignal() waits for one io_states message before it gives up.
const double READ_TIMEOUT = 1.0;
// Seconds that setOutputSignal() sleeps after each call to the driver.
const double SET_PAUSE = 0.04;

// The stored value, or the default when the key is missing or of another type. A key that is no
// valid ROS name (a bad prefix) is reported and takes the default too.
template <typename T>
void readParam(const std::string& key, T& value, const T& default_value)
{
  try
  {
    ros::param::param(key, value, default_value);
  }
  catch (const ros::InvalidNameException& e)
  {
    ROS_ERROR("[Zantor UR IO adapter] Parameter name '%s' is invalid, using the default: %s", key.c_str(), e.what());
    // The exception leaves param() before it has written anything, so without this line the
    // caller's variable would keep its old content.
    value = default_value;
  }
}
}  // namespace

// The services are advertised before the parameters are read. That works because main() enters
// ros::spin() only after init() has returned, so no request is dispatched there while the members
// are half filled.
void ZantorUrIoAdapter::init()
{
  ros::NodeHandle nh;
  setOutputSignalService = nh.advertiseService("set_output_signal", &ZantorUrIoAdapter::setOutputSignal, this);
  readOutputSignalService = nh.advertiseService("read_output_signal", &ZantorUrIoAdapter::readOutputSignal, this);
  readInputSignalService = nh.advertiseService("read_input_signal", &ZantorUrIoAdapter::readInputSignal, this);

  readParam(GRIPPER_PARAMS_PREFIX_KEY, gripperParamsPrefix, DEFAULT_GRIPPER_PARAMS_PREFIX);
  // The keys are appended as they are: the prefix must end with "/" to name a namespace.
  const std::string& prefix = gripperParamsPrefix;
  // With a prefix "/gripper" this would look up "/gripperenable_control_hand". That is a valid
  // name that is merely missing, so the default is taken without a message.
  readParam(prefix + ENABLE_CONTROL_HAND_KEY, enableControlHand, true);
  readParam(prefix + OPEN_HAND_SIGNAL_NUMBER_KEY, openHandSignalNumber, 17);
  readParam(prefix + CLOSE_HAND_SIGNAL_NUMBER_KEY, closeHandSignalNumber, 16);
  // These two index the digital inputs, while the two above number outputs. Input 16 (is_open) and
  // output 16 (close hand) are therefore different signals, although the defaults look crossed.
  readParam(prefix + IS_OPEN_SIGNAL_NUMBER_KEY, isOpenSignalNumber, 16);
  readParam(prefix + IS_CLOSED_SIGNAL_NUMBER_KEY, isClosedSignalNumber, 17);
  readParam(prefix + IS_OPEN_LOW_ACTIVE_KEY, isOpenLowActive, false);
  readParam(prefix + IS_CLOSED_LOW_ACTIVE_KEY, isClosedLowActive, false);
  readParam(prefix + JOINT_FINGER_NAME_KEY, jointFingerName, std::string());
  readParam(prefix + JOINT_VALUE_CLOSED_KEY, jointValueClosed, 0.0);
  readParam(prefix + JOINT_VALUE_OPEN_KEY, jointValueOpen, 0.006);

  ROS_INFO("[Zantor UR IO adapter] Using signal numbers %i and %i (open/close hand)", openHandSignalNumber,
           closeHandSignalNumber);
  ROS_INFO("[Zantor UR IO adapter] Using signal numbers %i and %i (is_open/is_closed)", isOpenSignalNumber,
           isClosedSignalNumber);

  // Only the hand control depends on this switch; the three signal services advertised above stay
  // available.
  if (!enableControlHand)
  {
    ROS_INFO_STREAM("[Zantor UR IO adapter] " << ENABLE_CONTROL_HAND_KEY
                                              << " false, not advertising joint states and control_hand service!");
    return;
  }
  controlHandService = nh.advertiseService("control_hand", &ZantorUrIoAdapter::controlHand, this);

  // Leaving here keeps control_hand in service but makes no io_states subscription, so
  // ioStatesUpdate() is never called with an unadvertised publisher.
  if (jointFingerName.empty())
  {
    ROS_WARN("[Zantor UR IO adapter] No joint finger name given - Publishing of joint values for finger disabled!");
    return;
  }
  // The publisher has to exist before the subscription, whose callback publishes through it. Queue
  // length 1 on both sides keeps only the newest state when a receiver is slow.
  jointStatesPublisher = nh.advertise<sensor_msgs::JointState>(JOINT_STATES_TOPIC, 1);
  ioStatesSubscriber = nh.subscribe(IO_STATES_TOPIC, 1, &ZantorUrIoAdapter::ioStatesUpdate, this);
}

bool ZantorUrIoAdapter::readOutputSignal(pelvadra_msgs::ReadSignal::Request& req,
                                         pelvadra_msgs::ReadSignal::Response& res)
{
  ROS_DEBUG("ReadOutputSignal received: signal %u", req.signal_number);
  return readSignal(false, req.signal_number, res);
}

bool ZantorUrIoAdapter::readInputSignal(pelvadra_msgs::ReadSignal::Request& req,
                                        pelvadra_msgs::ReadSignal::Response& res)
{
  ROS_DEBUG("ReadInputSignal received: signal %u", req.signal_number);
  return readSignal(true, req.signal_number, res);
}

// Ends either with true and a filled response or with an exception, never with false. roscpp
// catches an exception from a service callback, logs its text and reports the call to the client
// as failed.
bool ZantorUrIoAdapter::readSignal(bool input, uint32_t signal_number, pelvadra_msgs::ReadSignal::Response& res)
{
  res.success = false;
  // The driver's topic is not latched: the answer comes from a message published after the call began.
  ros::NodeHandle nh;
  // waitForMessage() subscribes with a callback queue of its own, so it gets its message although
  // the spinning thread is held up in this service call. The pointer is null on timeout or
  // shutdown.
  const auto msg = ros::topic::waitForMessage<ur_msgs::IOStates>(IO_STATES_TOPIC, nh, ros::Duration(READ_TIMEOUT));
  if (!msg)
  {
    throw std::runtime_error("Reading IO state failed!");
  }
  const auto& states = input ? msg->digital_in_states : msg->digital_out_states;
  if (signal_number >= states.size())
  {
    throw std::runtime_error("Signal number " + std::to_string(signal_number) + " is out of range: io_states carries " +
                             std::to_string(states.size()) + (input ? " digital inputs!" : " digital outputs!"));
  }
  const auto& entry = states[signal_number];
  // The array index was used as the pin number, which holds only if the driver lists its pins in
  // order from 0. If entry 3 carried pin 4, the state of another signal would be returned.
  if (entry.pin != signal_number)
  {
    ROS_ERROR("Something went wrong: signal_number (%u) does not match pin number (%i)!", signal_number,
              static_cast<int>(entry.pin));
    throw std::runtime_error("Something went wrong: signal_number does not match pin number!");
  }
  res.state = entry.state;
  res.success = true;
  return true;
}

bool ZantorUrIoAdapter::setOutputSignal(pelvadra_msgs::SetSignal::Request& req, pelvadra_msgs::SetSignal::Response& res)
{
  ROS_DEBUG("SetOutputSignal received: signal %u , val: %i", req.signal_number, req.value ? 1 : 0);
  res.success = false;

  ros::NodeHandle nh;
  ros::ServiceClient client = nh.serviceClient<ur_msgs::SetIO>(SET_IO_SERVICE);
  // Checked first, so an absent driver is refused at once, without the pause at the end.
  if (!client.exists())
  {
    ROS_ERROR("[Zantor UR IO adapter] Service is not available: %s", client.getService().c_str());
    return false;
  }
  // Without this check the mask below would turn signal 256 into pin 0 and switch the wrong
  // output.
  if (req.signal_number > 255)
  {
    ROS_ERROR("[Zantor UR IO adapter] signal number is greater than 255 which exceeds limit of ur_hardware_interface.");
    return false;
  }

  ur_msgs::SetIO set_io;
  set_io.request.fun = ur_msgs::SetIO::Request::FUN_SET_DIGITAL_OUT;
  // The driver's pin is an int8: 128 to 255 travel as -128 to -1.
  set_io.request.pin = static_cast<int8_t>(static_cast<uint8_t>(req.signal_number & 0xFFu));
  set_io.request.state = req.value ? 1.0f : 0.0f;

  bool outcome = client.isValid() && client.call(set_io);
  // call() only tells that the exchange worked. Whether the driver accepted the request stands in
  // its response, and success needs both.
  if (outcome && !set_io.response.success)
  {
    ROS_ERROR("[Zantor UR IO adapter] ur_hardware_interface refused to set signal %u to %i", req.signal_number,
              req.value ? 1 : 0);
    outcome = false;
  }
  res.success = outcome;
  // Also runs after a failed call and blocks the calling thread; controlHand() with two outputs
  // passes here twice, at least 80 ms in all.
  ros::Duration(SET_PAUSE).sleep();
  return outcome;
}

// With the default numbers, opening switches output 16 off and then 17 on; closing switches 17 off
// and then 16 on. If the second step fails, the first is not undone and both outputs have been
// asked for or left at off.
bool ZantorUrIoAdapter::controlHand(pelvadra_msgs::ControlHand::Request& req, pelvadra_msgs::ControlHand::Response& res)
{
  ROS_DEBUG("[Zantor UR IO adapter] ControlHand request received. Calling set output Request. (open value: %i)",
            req.open ? 1 : 0);
  // Calls the service handler directly as a plain method, so its availability check, range check
  // and pause apply to each output. A configured -1 becomes 4294967295.
  auto set = [this](int32_t signal_number, bool value) {
    pelvadra_msgs::SetSignal::Request set_req;
    pelvadra_msgs::SetSignal::Response set_res;
    // A negative number turns into one above 255 and is refused there.
    set_req.signal_number = static_cast<uint32_t>(signal_number);
    set_req.value = value;
    return setOutputSignal(set_req, set_res);
  };

  // One shared output carries the command as its level. The two-step path below would switch the
  // same pin off and then on for either request, so closing would end like opening.
  if (openHandSignalNumber == closeHandSignalNumber)
  {
    res.success = set(openHandSignalNumber, req.open);
    return res.success;
  }
  // The opposite output goes off first; the wanted one is not touched when that fails.
  if (!set(req.open ? closeHandSignalNumber : openHandSignalNumber, false))
  {
    res.success = false;
    return false;
  }
  res.success = set(req.open ? openHandSignalNumber : closeHandSignalNumber, true);
  return res.success;
}

void ZantorUrIoAdapter::ioStatesUpdate(const ur_msgs::IOStates& msg)
{
  if (!enableControlHand)
  {
    return;
  }
  const auto& inputs = msg.digital_in_states;
  const auto fits = [&inputs](int32_t number) {
    return number >= 0 && static_cast<std::size_t>(number) < inputs.size();
  };
  if (!fits(isOpenSignalNumber))
  {
    reportFingerStateError("Configured is_open_signal_number (" + std::to_string(isOpenSignalNumber) +
                           ") out of bounds!");
    return;
  }
  if (!fits(isClosedSignalNumber))
  {
    reportFingerStateError("Configured is_closed_signal_number (" + std::to_string(isClosedSignalNumber) +
                           ") out of bounds!");
    return;
  }
  // Both entries must carry their own pin number before either state is used.
  for (const int32_t number : { isOpenSignalNumber, isClosedSignalNumber })
  {
    const int pin = inputs[number].pin;
    if (pin != number)
    {
      reportFingerStateError("Something went wrong: signal_number (" + std::to_string(number) +
                             ") does not match pin number (" + std::to_string(pin) + ")!");
      return;
    }
  }
  // Reached only by a message that passed the checks, so a fault that comes back later is logged
  // again.
  fingerStateError.clear();

  // "!=" flips the level for low-active sensors: state true with low_active false is active, state
  // false with low_active true is active too, and equal values mean inactive.
  const bool open_active = inputs[isOpenSignalNumber].state != isOpenLowActive;
  const bool closed_active = inputs[isClosedSignalNumber].state != isClosedLowActive;
  sensor_msgs::JointState joint_state;
  joint_state.header.stamp = ros::Time::now();
  joint_state.name.push_back(jointFingerName);
  // Closed is reported only when is_closed is active and is_open is not. Both active or both
  // inactive, as between the end positions, count as open.
  joint_state.position.push_back(!open_active && closed_active ? jointValueClosed : jointValueOpen);
  jointStatesPublisher.publish(joint_state);
}

void ZantorUrIoAdapter::reportFingerStateError(const std::string& text)
{
  // io_states arrives at the robot's rate: one line per fault, not one per message.
  if (text != fingerStateError)
  {
    ROS_ERROR_STREAM(text);
    fingerStateError = text;
  }
}

int main(int argc, char** argv)
{
  ros::init(argc, argv, "zantor_io_client_adapter");
  ros::NodeHandle nh;

  std::string robot_ip;
  ros::param::param(ROBOT_IP_KEY, robot_ip, std::string());
  if (robot_ip.empty())
  {
    ROS_ERROR("Please provide robot_ip as param.");
    return EXIT_FAILURE;
  }

  // Both objects live on main()'s stack until ros::spin() returns, which the callbacks bound to
  // the adapter's this pointer rely on.
  ZantorUrIoAdapter adapter;
  UrProgramLoader loader(robot_ip, nh);
  adapter.init();
  loader.init();

  ros::spin();
  return EXIT_SUCCESS;
}
