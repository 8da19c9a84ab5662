/*
 * Fills an InterfaceTable with ten default-constructed interfaces and the exact type name expected
 * for each, then has the table check them as a set. Each add call compares the demangled name at
 * once and registers the object by address with the table's RobotHW. The lookups by type wait
 * until verify, when all ten are registered.
 */
#include <gtest/gtest.h>

#include <hardware_interface/force_torque_sensor_interface.h>
#include <hardware_interface/joint_command_interface.h>
#include <hardware_interface/joint_state_interface.h>
#include <industrial_robot_status_interface/industrial_robot_status_interface.h>
#include <ros_controllers_cartesian/cartesian_command_interface.h>
#include <scaled_controllers/scaled_joint_command_interface.h>
#include <scaled_controllers/speed_scaling_interface.h>

#include "interface_table.h"

// The names controller switching compares, for every interface the robot hardware registers
// apart from the two message-typed trajectory interfaces.
TEST(InterfaceNames, EveryInterfaceHasItsOwnExactName)
{
  hardware_interface::JointStateInterface joint_state;
  scaled_controllers::ScaledPositionJointInterface scaled_position;
  hardware_interface::PositionJointInterface position;
  hardware_interface::VelocityJointInterface velocity;
  scaled_controllers::ScaledVelocityJointInterface scaled_velocity;
  scaled_controllers::SpeedScalingInterface speed_scaling;
  hardware_interface::ForceTorqueSensorInterface force_torque;
  industrial_robot_status_interface::IndustrialRobotStatusInterface robot_status;
  ros_controllers_cartesian::TwistCommandInterface twist;
  ros_controllers_cartesian::PoseCommandInterface pose;

  // Declared after the interfaces because it keeps their addresses: locals are destroyed in
  // reverse order, so the table goes first.
  InterfaceTable table;
  table.add(&joint_state, "hardware_interface::JointStateInterface");
  table.add(&scaled_position, "scaled_controllers::ScaledPositionJointInterface");
  table.add(&position, "hardware_interface::PositionJointInterface");
  table.add(&velocity, "hardware_interface::VelocityJointInterface");
  table.add(&scaled_velocity, "scaled_controllers::ScaledVelocityJointInterface");
  table.add(&speed_scaling, "scaled_controllers::SpeedScalingInterface");
  table.add(&force_torque, "hardware_interface::ForceTorqueSensorInterface");
  table.add(&robot_status, "industrial_robot_status_interface::IndustrialRobotStatusInterface");
  table.add(&twist, "ros_controllers_cartesian::TwistCommandInterface");
  table.add(&pose, "ros_controllers_cartesian::PoseCommandInterface");
  // Has to follow the last add. Two interfaces sharing a name would leave that name twice in the
  // expected list but once in the RobotHW, so the comparison would fail.
  table.verify();
}
