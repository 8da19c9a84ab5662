// A scripted urcl::DashboardClient for tests of the dashboard bridge. The test binary links
// scripted_dashboard_client.cpp in place of ur_client_library: it defines the members of
// urcl::DashboardClient and urcl::comm::TCPSocket that the bridge uses, and they act on `script()`.
#ifndef TERVALA_TEST_SCRIPTED_DASHBOARD_CLIENT_H
#define TERVALA_TEST_SCRIPTED_DASHBOARD_CLIENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace scripted
{
/// What one sendAndReceive does.
struct Step
{
  enum Kind
  {
    ANSWER,         // returns `text`
    UR_EXCEPTION,   // throws urcl::UrException(text)
    STD_EXCEPTION,  // throws std::runtime_error(text), not a library exception
  };
  Kind kind;
  std::string text;
};

struct Script
{
  std::mutex mutex;
  std::deque<Step> steps;  // an empty script answers "ok"
  bool connect_result = true;
  bool connect_throws = false;
  std::vector<std::string> sent;
  std::vector<std::string> calls;  // "connect 0 10000", "disconnect", "send <command>", "timeout <s> <us>"
  // Calls inside the client at this moment, and whether two ever overlapped.
  std::atomic<int> inside{ 0 };
  std::atomic<bool> overlapped{ false };
  // How long each call stays inside the client, to widen any overlap.
  std::chrono::milliseconds dwell{ 0 };

  void reset()
  {
    std::lock_guard<std::mutex> lock(mutex);
    steps.clear();
    connect_result = true;
    connect_throws = false;
    sent.clear();
    calls.clear();
    overlapped = false;
    dwell = std::chrono::milliseconds(0);
  }
  void add(Step::Kind kind, const std::string& text = "")
  {
    std::lock_guard<std::mutex> lock(mutex);
    steps.push_back({ kind, text });
  }
  std::vector<std::string> callLog()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

Script& script();
}  // namespace scripted

#endif
