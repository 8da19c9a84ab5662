/*
 * Talks to the dashboard server in lines of text, one command and one answer at a time.
 * exchange_mutex_ is held for a whole exchange, so answers cannot be mixed up between threads, and
 * disconnect waits for a running exchange to end. connect must succeed first; sendAndReceive then
 * clears old input, writes the command and returns the line that readLine collects.
 */
#include "ur_client_library/ur/dashboard_client.h"

#include "ur_client_library/exceptions.h"
#include "ur_client_library/log.h"

namespace urcl
{
DashboardClient::DashboardClient(const std::string& host, int port) : host_(host), port_(port)
{
}

bool DashboardClient::connect(const size_t max_num_tries, const std::chrono::milliseconds reconnection_time)
{
  std::lock_guard<std::mutex> lock(exchange_mutex_);
  if (!setup(host_, port_, max_num_tries, reconnection_time))
  {
    URCL_LOG_ERROR("Cannot connect to the dashboard server at %s:%d", host_.c_str(), port_);
    return false;
  }
  try
  {
    // The greeting must be consumed here, or the first command would find it waiting as stale
    // input.
    const std::string greeting = readLine();
    URCL_LOG_DEBUG("Dashboard server: %s", greeting.c_str());
    return true;
  }
  catch (const UrException& e)
  {
    URCL_LOG_ERROR("The dashboard server at %s:%d sent no greeting: %s", host_.c_str(), port_, e.what());
    close();
    return false;
  }
}

void DashboardClient::disconnect()
{
  std::lock_guard<std::mutex> lock(exchange_mutex_);
  close();
}

std::string DashboardClient::readLine()
{
  std::string line;
  const auto timeout = getReceiveTimeout();
  // One deadline covers the whole line, so a server that sends a byte now and then cannot extend
  // the wait. The caller holds exchange_mutex_.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true)
  {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    uint8_t byte = 0;
    size_t got = 0;
    const auto status = readSome(&byte, 1, got, left.count() > 0 ? left : std::chrono::milliseconds(0));
    if (status == comm::ReadStatus::TIMEOUT)
    {
      const timeval tv{ static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>((timeout.count() % 1000) * 1000) };
      // The connection stays open after a timeout, and the next sendAndReceive drops the late
      // answer. A timeout of 1500 ms is reported as 1 s and 500000 us.
      throw TimeoutException("No answer line from the dashboard server", tv);
    }
    if (status != comm::ReadStatus::OK)
    {
      close();
      throw UrException("The dashboard server closed the connection");
    }
    if (byte == '\n')
      break;
    line += static_cast<char>(byte);
    if (line.size() > MAX_LINE_LENGTH)
    {
      close();
      throw UrException("The dashboard server sent a line longer than " + std::to_string(MAX_LINE_LENGTH) + " bytes");
    }
  }
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

std::string DashboardClient::sendAndReceive(const std::string& command)
{
  std::lock_guard<std::mutex> lock(exchange_mutex_);
  if (getState() != comm::SocketState::Connected)
    throw UrException("Failed to send request to dashboard server: not connected");

  // Drop what an earlier, timed-out exchange left behind, so this answer pairs with this command.
  uint8_t stale[4096];
  size_t got = 0;
  size_t dropped = 0;
  // A zero timeout takes only what has already arrived. The bound ends the loop even if the server
  // keeps sending.
  while (dropped <= MAX_LINE_LENGTH &&
         readSome(stale, sizeof(stale), got, std::chrono::milliseconds(0)) == comm::ReadStatus::OK)
    dropped += got;
  if (dropped > 0)
    URCL_LOG_WARN("Dropping %zu stale bytes from the dashboard server", dropped);
  if (dropped > MAX_LINE_LENGTH)
  {
    // No late answer is that long: the server sends unasked, and would hold this exchange forever.
    close();
    throw UrException("The dashboard server sent more than " + std::to_string(MAX_LINE_LENGTH) +
                      " bytes without being asked");
  }
  // The reads above can also end because the connection is gone, so the state is tested again
  // before writing.
  if (getState() != comm::SocketState::Connected)
    throw UrException("Failed to send request to dashboard server: the connection was closed");

  std::string text = command;
  if (text.empty() || text.back() != '\n')
    text += '\n';
  size_t written = 0;
  if (!write(reinterpret_cast<const uint8_t*>(text.data()), text.size(), written))
    throw UrException("Failed to send request to dashboard server");
  return readLine();
}
}  // namespace urcl
