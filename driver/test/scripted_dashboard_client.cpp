/*
 * Implements the socket and dashboard client classes of ur_client_library without any network,
 * driven by one shared Script. Calls made through the client are recorded in order, and their
 * results, failures and answers come from what the script holds. Connecting, disconnecting,
 * sending and setting the timeout each hold an Inside, which detects calls that overlap.
 */
#include "scripted_dashboard_client.h"

#include <stdexcept>
#include <thread>

#include <ur_client_library/exceptions.h>
#include <ur_client_library/ur/dashboard_client.h>

namespace scripted
{
// Built on first use and shared by the whole process, so its contents last from one test to the
// next unless reset.
Script& script()
{
  static Script instance;
  return instance;
}

namespace
{
/// Marks a call inside the client for its whole duration.
class Inside
{
public:
  Inside()
  {
    // fetch_add returns the previous count: 0 for a lone call, 1 for a call that enters while
    // another is still inside.
    if (script().inside.fetch_add(1) != 0)
    {
      script().overlapped = true;
    }
    // Staying inside for a while gives a concurrent call time to collide and be noticed.
    std::this_thread::sleep_for(script().dwell);
  }
  ~Inside()
  {
    script().inside.fetch_sub(1);
  }
};

void record(const std::string& call)
{
  std::lock_guard<std::mutex> lock(script().mutex);
  script().calls.push_back(call);
}
}  // namespace
}  // namespace scripted

namespace urcl
{
namespace comm
{
TCPSocket::TCPSocket() = default;

TCPSocket::~TCPSocket() = default;

bool TCPSocket::setup(const std::string& /*host*/, const int /*port*/, const size_t /*max_num_tries*/,
                      const std::chrono::milliseconds /*reconnection_time*/)
{
  // Takes no Inside of its own: connect() already holds one, and a nested one would count as an
  // overlap.
  const bool result = scripted::script().connect_result;
  state_ = result ? SocketState::Connected : SocketState::Invalid;
  return result;
}

void TCPSocket::close()
{
  state_ = SocketState::Closed;
}

void TCPSocket::setReceiveTimeout(const timeval& timeout)
{
  scripted::Inside inside;
  scripted::record("timeout " + std::to_string(timeout.tv_sec) + " " + std::to_string(timeout.tv_usec));
}
}  // namespace comm

DashboardClient::DashboardClient(const std::string& host, int port) : host_(host), port_(port)
{
}

bool DashboardClient::connect(const size_t max_num_tries, const std::chrono::milliseconds reconnection_time)
{
  scripted::Inside inside;
  scripted::record("connect " + std::to_string(max_num_tries) + " " + std::to_string(reconnection_time.count()));
  // The attempt is already recorded, and throwing here leaves state_ as it was.
  if (scripted::script().connect_throws)
  {
    throw UrException("scripted connect failure");
  }
  return setup(host_, port_, max_num_tries, reconnection_time);
}

void DashboardClient::disconnect()
{
  scripted::Inside inside;
  scripted::record("disconnect");
  close();
}

std::string DashboardClient::sendAndReceive(const std::string& command)
{
  scripted::Inside inside;
  scripted::record("send " + command);
  // A command refused here appears in calls but not in sent, and uses up no step.
  if (getState() != comm::SocketState::Connected)
  {
    throw UrException("not connected");
  }
  // Stands when the queue is empty, so unscripted commands get "ok".
  scripted::Step step{ scripted::Step::ANSWER, "ok" };
  {
    std::lock_guard<std::mutex> lock(scripted::script().mutex);
    scripted::script().sent.push_back(command);
    if (!scripted::script().steps.empty())
    {
      step = scripted::script().steps.front();
      // A step is used up even if it throws below; the next command gets the one after it.
      scripted::script().steps.pop_front();
    }
  }
  switch (step.kind)
  {
    case scripted::Step::UR_EXCEPTION:
      throw UrException(step.text);
    case scripted::Step::STD_EXCEPTION:
      throw std::runtime_error(step.text);
    case scripted::Step::ANSWER:
      break;
  }
  return step.text;
}
}  // namespace urcl
