#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hardware_interface/hardware_interface.h>

namespace controller_manager_test
{
/// Something that happened to a controller or the robot, and on which thread.
struct Event
{
  std::string who;
  std::string what;
  std::thread::id thread;
};

/// A hardware interface through which test controllers and the test robot log events.
class RecordingInterface : public hardware_interface::HardwareInterface
{
public:
  void record(const std::string& who, const std::string& what)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Event{ who, what, std::this_thread::get_id() });
  }

  std::vector<Event> events() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  void clear()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace controller_manager_test
