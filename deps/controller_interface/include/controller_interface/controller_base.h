#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <hardware_interface/interface_resources.h>
#include <hardware_interface/robot_hw.h>
#include <ros/duration.h>
#include <ros/node_handle.h>
#include <ros/time.h>

namespace controller_interface
{
/// Base of all controllers. The controller manager initialises a controller once (initRequest, on
/// a service thread) and then starts, updates and stops it from its update in the control loop.
/// The state may be read from any thread.
class ControllerBase
{
public:
  /// Life cycle: CONSTRUCTED -> INITIALIZED (initRequest) -> RUNNING (startRequest)
  /// <-> STOPPED (stopRequest, startRequest).
  enum class ControllerState
  {
    CONSTRUCTED,
    INITIALIZED,
    RUNNING,
    STOPPED,
  };

  /// The resources a controller claims, one entry per interface it works on; the entry's set is
  /// empty when the controller claims nothing there.
  using ClaimedResources = std::vector<hardware_interface::InterfaceResources>;

  ControllerBase() = default;
  virtual ~ControllerBase() = default;
  ControllerBase(const ControllerBase&) = delete;
  ControllerBase& operator=(const ControllerBase&) = delete;

  /// Called in the control loop when the controller starts (also on a restart).
  virtual void starting(const ros::Time& time);

  /// Called in the control loop once per cycle while running.
  virtual void update(const ros::Time& time, const ros::Duration& period) = 0;

  /// Called in the control loop when the controller stops.
  virtual void stopping(const ros::Time& time);

  bool isInitialized() const;
  bool isRunning() const;
  bool isStopped() const;

  /// Calls update() when running.
  void updateRequest(const ros::Time& time, const ros::Duration& period);

  /// Calls starting() and enters RUNNING, also when already running. False before initialisation.
  bool startRequest(const ros::Time& time);

  /// Calls stopping() and enters STOPPED. False when not running.
  bool stopRequest(const ros::Time& time);

  /// Initialises the controller on robot_hw and reports what it claims in claimed_resources.
  /// root_nh is the controller manager's namespace, controller_nh the controller's own ("<name>").
  virtual bool initRequest(hardware_interface::RobotHW* robot_hw, ros::NodeHandle& root_nh,
                           ros::NodeHandle& controller_nh, ClaimedResources& claimed_resources) = 0;

protected:
  std::atomic<ControllerState> state_{ ControllerState::CONSTRUCTED };
};

using ControllerBaseSharedPtr = std::shared_ptr<ControllerBase>;

}  // namespace controller_interface
