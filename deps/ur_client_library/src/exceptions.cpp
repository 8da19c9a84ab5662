/*
 * Builds the message texts for two exception types before their base is constructed, because
 * UrException takes the finished text; VersionMismatch also keeps both version numbers as fields.
 */
#include "ur_client_library/exceptions.h"

#include <sstream>

namespace urcl
{
namespace
{
std::string versionText(const std::string& text, uint32_t version_req, uint32_t version_actual)
{
  std::stringstream ss;
  ss << text << " (Required major version: " << version_req << ", actual major version: " << version_actual << ")";
  return ss.str();
}

std::string timeoutText(const std::string& text, const timeval& timeout)
{
  std::stringstream ss;
  // Integer division rounds down to whole milliseconds: 1 s and 500900 us give 1000 + 500 = 1500
  // ms.
  ss << text << " (timeout: " << timeout.tv_sec * 1000 + timeout.tv_usec / 1000 << " ms)";
  return ss.str();
}
}  // namespace

VersionMismatch::VersionMismatch(const std::string& text, uint32_t version_req, uint32_t version_actual)
  : UrException(versionText(text, version_req, version_actual))
  , version_required_(version_req)
  , version_actual_(version_actual)
{
}

TimeoutException::TimeoutException(const std::string& text, const timeval& timeout)
  : UrException(timeoutText(text, timeout))
{
}
}  // namespace urcl
