/*
 * Converts robot versions between text and four numbers and compares them. fromString reads two to
 * four parts and throws a UrException on anything else; toString writes all four in a form that
 * fromString reads back.
 */
#include "ur_client_library/ur/version_information.h"

#include <limits>
#include <vector>

#include "ur_client_library/exceptions.h"

namespace urcl
{
VersionInformation VersionInformation::fromString(const std::string& str)
{
  // Numbers separated by '.', the last one possibly by '-'.
  std::vector<uint32_t> parts;
  size_t pos = 0;
  while (true)
  {
    const size_t start = pos;
    uint64_t value = 0;
    while (pos < str.size() && str[pos] >= '0' && str[pos] <= '9')
    {
      value = value * 10 + static_cast<uint64_t>(str[pos] - '0');
      // Checked after each digit, so the 64-bit value stays far from overflowing however long the
      // input is.
      if (value > std::numeric_limits<uint32_t>::max())
        throw UrException("Version number out of range in '" + str + "'");
      ++pos;
    }
    // No digit was read: this catches an empty string, "5..1" and a trailing separator as in
    // "5.11.".
    if (pos == start)
      throw UrException("Malformed version string '" + str + "'");
    parts.push_back(static_cast<uint32_t>(value));
    if (pos == str.size())
      break;
    const bool dash = str[pos] == '-';
    // parts already holds the number before this separator. "5.11.0-42" passes, "5-11" fails
    // because the dash follows the first number, and a fifth part is refused.
    if ((str[pos] != '.' && !dash) || (dash && parts.size() != 3) || parts.size() == 4)
      throw UrException("Malformed version string '" + str + "'");
    ++pos;
  }
  if (parts.size() < 2)
    throw UrException("Malformed version string '" + str + "'");

  VersionInformation info;
  info.major = parts[0];
  info.minor = parts[1];
  // Missing parts count as zero, so "5.11" equals "5.11.0-0".
  info.bugfix = parts.size() > 2 ? parts[2] : 0;
  info.build = parts.size() > 3 ? parts[3] : 0;
  return info;
}

std::string VersionInformation::toString() const
{
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(bugfix) + "-" +
         std::to_string(build);
}

bool operator==(const VersionInformation& a, const VersionInformation& b)
{
  return a.major == b.major && a.minor == b.minor && a.bugfix == b.bugfix && a.build == b.build;
}
}  // namespace urcl
