// Socket descriptor type.
#pragma once

namespace urcl
{
typedef int socket_t;

/// Value of a socket_t that refers to no socket.
constexpr socket_t INVALID_SOCKET = -1;
}  // namespace urcl
