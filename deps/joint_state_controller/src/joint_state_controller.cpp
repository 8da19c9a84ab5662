/*
 * Copies joint states into a preallocated message at a limited rate. init() collects the handles
 * and sizes the message, starting() sets the time reference, and update() decides whether a
 * message is due, fills it and hands it over for publishing.
 */
#include <joint_state_controller/joint_state_controller.h>

#include <cmath>

#include <class_loader/register_macro.hpp>
#include <ros/console.h>

namespace joint_state_controller
{
bool JointStateController::init(hardware_interface::JointStateInterface* hw, ros::NodeHandle& root_nh,
                                ros::NodeHandle& controller_nh)
{
  if (!controller_nh.getParam("publish_rate", publish_rate_))
  {
    ROS_ERROR_STREAM("Parameter 'publish_rate' not set (" << controller_nh.resolveName("publish_rate")
                                                          << ", a number of Hz)");
    return false;
  }
  // The rate is a divisor in update(), so zero, negative, infinite and NaN values are refused
  // here.
  if (!std::isfinite(publish_rate_) || publish_rate_ <= 0.0)
  {
    ROS_ERROR_STREAM("Parameter 'publish_rate' (" << controller_nh.resolveName("publish_rate")
                                                  << ") must be a positive number of Hz; got " << publish_rate_);
    return false;
  }

  const std::vector<std::string> names = hw->getNames();
  joint_state_.clear();
  for (const std::string& name : names)
  {
    joint_state_.push_back(hw->getHandle(name));
  }

  realtime_pub_ =
      std::make_shared<realtime_tools::RealtimePublisher<sensor_msgs::JointState>>(root_nh, "joint_states", 4);
  realtime_pub_->lock();
  sensor_msgs::JointState& msg = realtime_pub_->msg_;
  // Names and handles share one order, so index i means the same joint in both; sizing the arrays
  // now spares update() from resizing them.
  msg.name = names;
  msg.position.assign(names.size(), 0.0);
  msg.velocity.assign(names.size(), 0.0);
  msg.effort.assign(names.size(), 0.0);
  realtime_pub_->unlock();
  return true;
}

void JointStateController::starting(const ros::Time& time)
{
  last_publish_time_ = time;
}

void JointStateController::update(const ros::Time& time, const ros::Duration& /*period*/)
{
  const ros::Duration period(1.0 / publish_rate_);
  if (time < last_publish_time_)
  {
    last_publish_time_ = time;  // the clock went back
  }
  // The lock is tried only when a message is due, so returning early never leaves it held. A
  // failed try keeps last_publish_time_, and the next cycle tries again.
  if (last_publish_time_ + period >= time || !realtime_pub_->trylock())
  {
    return;
  }
  // Keeps the rate when cycles jitter; after a pause the schedule starts anew instead of catching up.
  last_publish_time_ += period;
  // At 10 Hz with the last time at 0, a cycle at 0.12 s sets it to 0.1; one at 0.35 s finds 0.2
  // already past and sets 0.35.
  if (last_publish_time_ + period < time)
  {
    last_publish_time_ = time;
  }
  sensor_msgs::JointState& msg = realtime_pub_->msg_;
  msg.header.stamp = time;
  for (std::size_t i = 0; i < joint_state_.size(); ++i)
  {
    msg.position[i] = joint_state_[i].getPosition();
    msg.velocity[i] = joint_state_[i].getVelocity();
    msg.effort[i] = joint_state_[i].getEffort();
  }
  realtime_pub_->unlockAndPublish();
}

void JointStateController::stopping(const ros::Time& /*time*/)
{
}

}  // namespace joint_state_controller

CLASS_LOADER_REGISTER_CLASS(joint_state_controller::JointStateController, controller_interface::ControllerBase)
