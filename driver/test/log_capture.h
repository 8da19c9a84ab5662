// Collects rosconsole output in memory for assertions.
#ifndef TERVALA_TEST_LOG_CAPTURE_H
#define TERVALA_TEST_LOG_CAPTURE_H

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <ros/console.h>

// The level is kept beside the text because count() and contains() match on both.
struct LogLine
{
  ros::console::Level level;
  std::string text;
};

// Registered with rosconsole for exactly its own lifetime. Lines may be logged on one thread while
// a test reads on another, so every access to lines_ holds mutex_.
class LogCapture : public ros::console::LogAppender
{
public:
  LogCapture()
  {
    ros::console::register_appender(this);
  }
  ~LogCapture() override
  {
    ros::console::deregister_appender(this);
  }

  void log(ros::console::Level level, const char* str, const char* /*file*/, const char* /*function*/,
           int /*line*/) override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry owns a copy of the text, so it does not depend on str after the call.
    lines_.push_back({ level, str });
  }

  std::vector<LogLine> lines() const
  {
    // The copy is made under the lock, so callers can iterate over it while logging goes on.
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  void clear()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

  /// Number of lines at `level` whose text contains `part`.
  std::size_t count(ros::console::Level level, const std::string& part) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(), [&](const LogLine& l) {
      return l.level == level && l.text.find(part) != std::string::npos;
    });
  }

  bool contains(ros::console::Level level, const std::string& text) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compares the whole text: "Robot connected" does not match a logged "Robot connected to the
    // trajectory channel", which count() would find.
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const LogLine& l) { return l.level == level && l.text == text; });
  }

private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

#endif
