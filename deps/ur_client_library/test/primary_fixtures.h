// Primary interface messages built for tests.
#pragma once

#include <cmath>

#include "test_utils.h"
#include "ur_client_library/comm/package_serializer.h"
#include "ur_client_library/primary/primary_parser.h"

namespace urcl_test
{
using urcl::comm::PackageSerializer;

/// Nominal UR5e DH parameters; their hash, computed independently, is UR5E_HASH.
inline urcl::primary_interface::KinematicsInfo ur5eKinematics()
{
  urcl::primary_interface::KinematicsInfo info;
  info.checksum = { 11, 22, 33, 44, 55, 66 };
  info.dh_theta = { 0, 0, 0, 0, 0, 0 };
  info.dh_a = { 0, -0.425, -0.3922, 0, 0, 0 };
  info.dh_d = { 0.1625, 0, 0, 0.1333, 0.0997, 0.0996 };
  info.dh_alpha = { M_PI / 2, 0, 0, M_PI / 2, -M_PI / 2, 0 };
  info.calibration_status = 2;
  return info;
}
constexpr const char* UR5E_HASH = "calib_29ef48b134216867";

inline void putSize(Bytes& bytes, size_t offset)
{
  const auto size = static_cast<uint32_t>(bytes.size() - offset);
  for (int i = 0; i < 4; ++i)
    bytes[offset + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
}

/// ROBOT_MESSAGE / VERSION with the given project name and version.
inline Bytes versionMessage(const std::string& project, uint8_t major, uint8_t minor, int32_t bugfix, int32_t build,
                            const std::string& date = "01-01-2024, 12:00:00")
{
  Bytes bytes(4, 0);
  PackageSerializer::serialize(bytes, uint8_t{ 20 });
  PackageSerializer::serialize(bytes, uint64_t{ 123456 });
  PackageSerializer::serialize(bytes, uint8_t{ 0xFF });  // source -1
  PackageSerializer::serialize(bytes, uint8_t{ 3 });
  PackageSerializer::serialize(bytes, static_cast<uint8_t>(project.size()));
  PackageSerializer::serialize(bytes, project);
  PackageSerializer::serialize(bytes, major);
  PackageSerializer::serialize(bytes, minor);
  PackageSerializer::serialize(bytes, bugfix);
  PackageSerializer::serialize(bytes, build);
  PackageSerializer::serialize(bytes, date);
  putSize(bytes, 0);
  return bytes;
}

/// A sub-package of the given type with `body` after its 5-byte header.
inline Bytes subPackage(uint8_t type, const Bytes& body)
{
  Bytes bytes(4, 0);
  bytes.push_back(type);
  bytes.insert(bytes.end(), body.begin(), body.end());
  putSize(bytes, 0);
  return bytes;
}

/// Kinematics info sub-package, with `extra` bytes appended as a newer controller might.
inline Bytes kinematicsSubPackage(const urcl::primary_interface::KinematicsInfo& info, size_t extra = 0)
{
  Bytes body;
  for (auto v : info.checksum)
    PackageSerializer::serialize(body, v);
  for (const auto* values : { &info.dh_theta, &info.dh_a, &info.dh_d, &info.dh_alpha })
    for (double v : *values)
      PackageSerializer::serialize(body, v);
  PackageSerializer::serialize(body, info.calibration_status);
  body.insert(body.end(), extra, 0xAB);
  return subPackage(5, body);
}

/// ROBOT_STATE message holding the given sub-packages.
inline Bytes robotState(std::initializer_list<Bytes> sub_packages)
{
  Bytes bytes(4, 0);
  bytes.push_back(16);
  for (const auto& sub : sub_packages)
    bytes.insert(bytes.end(), sub.begin(), sub.end());
  putSize(bytes, 0);
  return bytes;
}

/// A message of any type with an arbitrary body.
inline Bytes message(uint8_t type, const Bytes& body)
{
  return subPackage(type, body);
}
}  // namespace urcl_test
