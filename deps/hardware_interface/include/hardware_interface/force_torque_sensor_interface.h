#pragma once

#include <string>

#include <hardware_interface/internal/hardware_resource_manager.h>

namespace hardware_interface
{
/// Read access to a force-torque sensor: force and torque as three values each, in frame_id.
/// Either pointer may be null when the sensor lacks that part.
class ForceTorqueSensorHandle
{
public:
  ForceTorqueSensorHandle() = default;

  ForceTorqueSensorHandle(const std::string& name, const std::string& frame_id, const double* force,
                          const double* torque)
    : name_(name), frame_id_(frame_id), force_(force), torque_(torque)
  {
  }

  std::string getName() const { return name_; }
  std::string getFrameId() const { return frame_id_; }
  /// Three force values, or null.
  const double* getForce() const { return force_; }
  /// Three torque values, or null.
  const double* getTorque() const { return torque_; }

private:
  std::string name_;
  std::string frame_id_;
  const double* force_ = nullptr;
  const double* torque_ = nullptr;
};

/// Force-torque sensor handles; reading them claims nothing.
class ForceTorqueSensorInterface : public HardwareResourceManager<ForceTorqueSensorHandle>
{
};

}  // namespace hardware_interface
