// Exceptions thrown by the library. Every library error derives from UrException.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace urcl
{
/// Any failure of the library: connection, protocol, configuration.
class UrException : public std::runtime_error
{
public:
  explicit UrException(const std::string& what_arg) : std::runtime_error(what_arg)
  {
  }
};

/// The connected controller's software version does not support a requested feature.
class VersionMismatch : public UrException
{
public:
  /// text is extended by the required and the actual major version.
  VersionMismatch(const std::string& text, uint32_t version_req, uint32_t version_actual);

  uint32_t getRequiredVersion() const
  {
    return version_required_;
  }
  uint32_t getActualVersion() const
  {
    return version_actual_;
  }

private:
  uint32_t version_required_;
  uint32_t version_actual_;
};

/// Tool communication was requested from a controller without it (CB3, major version < 5).
class ToolCommNotAvailable : public VersionMismatch
{
public:
  ToolCommNotAvailable(const std::string& text, uint32_t version_req, uint32_t version_actual)
    : VersionMismatch(text, version_req, version_actual)
  {
  }
};

/// A peer did not answer within the configured time.
class TimeoutException : public UrException
{
public:
  /// text is extended by the timeout.
  TimeoutException(const std::string& text, const timeval& timeout);
};
}  // namespace urcl
