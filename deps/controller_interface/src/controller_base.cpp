/*
 * Gates the hooks of a controller by its state, so that update() runs only while RUNNING and a
 * refused request calls no hook.
 */
#include <controller_interface/controller_base.h>

namespace controller_interface
{
void ControllerBase::starting(const ros::Time& /*time*/)
{
}

void ControllerBase::stopping(const ros::Time& /*time*/)
{
}

bool ControllerBase::isInitialized() const
{
  return state_ == ControllerState::INITIALIZED;
}

bool ControllerBase::isRunning() const
{
  return state_ == ControllerState::RUNNING;
}

bool ControllerBase::isStopped() const
{
  return state_ == ControllerState::STOPPED;
}

void ControllerBase::updateRequest(const ros::Time& time, const ros::Duration& period)
{
  if (state_ == ControllerState::RUNNING)
  {
    update(time, period);
  }
}

bool ControllerBase::startRequest(const ros::Time& time)
{
  if (state_ == ControllerState::CONSTRUCTED)
  {
    return false;
  }
  // The hook runs before the state changes: if starting() throws, state_ keeps its old value.
  starting(time);
  state_ = ControllerState::RUNNING;
  return true;
}

bool ControllerBase::stopRequest(const ros::Time& time)
{
  // A second stop in a row is refused here, so stopping() runs once per run.
  if (state_ != ControllerState::RUNNING)
  {
    return false;
  }
  stopping(time);
  state_ = ControllerState::STOPPED;
  return true;
}

}  // namespace controller_interface
