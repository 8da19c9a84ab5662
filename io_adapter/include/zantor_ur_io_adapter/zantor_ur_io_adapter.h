// Numbered-signal services, gripper ("hand") control and the finger joint state, on top of the
// driver's "set_io" service and "io_states" topic.
#ifndef ZANTOR_UR_IO_ADAPTER_ZANTOR_UR_IO_ADAPTER_H
#define ZANTOR_UR_IO_ADAPTER_ZANTOR_UR_IO_ADAPTER_H

#include <cstdint>
#include <string>

#include <ros/ros.h>

#include <pelvadra_msgs/ControlHand.h>
#include <pelvadra_msgs/ReadSignal.h>
#include <pelvadra_msgs/SetSignal.h>
#include <ur_msgs/IOStates.h>

/// A signal number is an index into the driver's io_states arrays; the entry found there must carry
/// the same pin number. All handlers run on the node's single spinning thread.
class ZantorUrIoAdapter
{
public:
  ZantorUrIoAdapter() = default;
  // ROS holds this object's address for its callbacks.
  ZantorUrIoAdapter(const ZantorUrIoAdapter&) = delete;
  ZantorUrIoAdapter& operator=(const ZantorUrIoAdapter&) = delete;

  /// Advertises the signal services, reads the gripper parameters, then (with hand control on)
  /// advertises "control_hand" and (with a finger joint name) "joint_states" and subscribes to the
  /// driver's io_states.
  void init();

  /// "read_output_signal": the state of one digital output from the next io_states message (waits
  /// at most 1 s). Throws std::runtime_error when no message comes or the number does not fit it.
  bool readOutputSignal(pelvadra_msgs::ReadSignal::Request& req, pelvadra_msgs::ReadSignal::Response& res);
  /// "read_input_signal": as readOutputSignal, for a digital input.
  bool readInputSignal(pelvadra_msgs::ReadSignal::Request& req, pelvadra_msgs::ReadSignal::Response& res);
  /// "set_output_signal": switches one digital output through the driver's "set_io". Returns false
  /// (the call fails) when the driver's service is missing, the number is above 255, the call fails
  /// or the driver refuses.
  bool setOutputSignal(pelvadra_msgs::SetSignal::Request& req, pelvadra_msgs::SetSignal::Response& res);
  /// "control_hand": switches the opposite hand output off, then the wanted one on; stops at the
  /// first failure.
  bool controlHand(pelvadra_msgs::ControlHand::Request& req, pelvadra_msgs::ControlHand::Response& res);
  /// io_states callback: publishes the finger joint state derived from the two gripper inputs.
  void ioStatesUpdate(const ur_msgs::IOStates& msg);

private:
  // Both read services: the digital inputs or outputs of the next io_states message.
  bool readSignal(bool input, uint32_t signal_number, pelvadra_msgs::ReadSignal::Response& res);
  // Logs a finger state error once until a message passes the checks again.
  void reportFingerStateError(const std::string& text);

  std::string gripperParamsPrefix;
  int32_t openHandSignalNumber = 17;
  int32_t closeHandSignalNumber = 16;
  int32_t isOpenSignalNumber = 16;
  int32_t isClosedSignalNumber = 17;
  bool isOpenLowActive = false;
  bool isClosedLowActive = false;
  bool enableControlHand = true;
  std::string jointFingerName;
  double jointValueOpen = 0.006;
  double jointValueClosed = 0.0;
  ros::ServiceServer setOutputSignalService;
  ros::ServiceServer readOutputSignalService;
  ros::ServiceServer readInputSignalService;
  ros::ServiceServer controlHandService;
  ros::Publisher jointStatesPublisher;
  ros::Subscriber ioStatesSubscriber;
  // Text of the finger state error logged last; empty while the io_states messages are usable.
  std::string fingerStateError;
};

#endif
