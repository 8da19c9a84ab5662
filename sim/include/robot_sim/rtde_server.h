// RTDE server (port 30004): protocol versions 1 and 2, setup of output and input recipes, start and
// pause, output data packages at min(requested, controller maximum) and input data packages applied to
// the state. Several clients at once; an input can be owned by one client only.
#pragma once

#include "robot_sim/core.h"
#include "robot_sim/net.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace robot_sim
{
class RtdeServer
{
public:
  /// Output bytes queued for a client that does not read; beyond it data packages are skipped, and
  /// beyond twice it the connection is closed.
  static constexpr size_t kMaxQueuedBytes = 256 * 1024;

  explicit RtdeServer(SimCore& core);
  void start();
  void stop();
  /// Client connections being served now.
  size_t openConnections() const
  {
    return listener_.openConnections();
  }

  /// Claims input names for a client. Returns, per name, whether another client owns it.
  std::vector<bool> claimInputs(uint64_t client, const std::vector<std::string>& names);
  /// Releases every input the client owns.
  void releaseInputs(uint64_t client);

private:
  void serve(Socket socket, const std::atomic<bool>& stop);

  SimCore& core_;
  std::mutex owners_mutex_;
  std::map<std::string, uint64_t> input_owners_;
  std::atomic<uint64_t> next_client_{ 1 };
  TcpListener listener_;
};

}  // namespace robot_sim
