// Primary (30001) and secondary (30002) interfaces: the version message on connect, then a
// ROBOT_STATE message every 100 ms; URScript received as text is handed to the core.
#pragma once

#include "robot_sim/core.h"
#include "robot_sim/net.h"

#include <atomic>

namespace robot_sim
{
class PrimaryServer
{
public:
  /// `channel` is Channel::Primary or Channel::Secondary; it selects the port and the faults.
  PrimaryServer(SimCore& core, Channel channel);
  void start();
  void stop();
  /// Client connections being served now.
  size_t openConnections() const
  {
    return listener_.openConnections();
  }

private:
  void serve(Socket socket, const std::atomic<bool>& stop);

  SimCore& core_;
  Channel channel_;
  TcpListener listener_;
};

}  // namespace robot_sim
