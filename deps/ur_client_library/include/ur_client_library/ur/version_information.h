// Software version of a robot controller.
#pragma once

#include <cstdint>
#include <string>

namespace urcl
{
/// Controller software version major.minor.bugfix.build. Major 5 and above is e-Series, lower is CB3.
class VersionInformation
{
public:
  VersionInformation() = default;
  ~VersionInformation() = default;

  /// Parses "major.minor.bugfix.build" or "major.minor.bugfix-build"; build (and bugfix) may be
  /// missing and are then 0. Throws UrException for anything else.
  static VersionInformation fromString(const std::string& str);

  /// "major.minor.bugfix-build"
  std::string toString() const;

  bool isESeries() const
  {
    return major >= 5;
  }

  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t bugfix = 0;
  uint32_t build = 0;
};

bool operator==(const VersionInformation& a, const VersionInformation& b);
}  // namespace urcl
