// Denavit-Hartenberg kinematics of the arm, rotation-vector helpers and the calibration hash.
#pragma once

#include "robot_sim/types.h"

#include <optional>
#include <string>

namespace robot_sim
{
/// DH parameters as sent in the KINEMATICS_INFO sub-package, grouped by parameter.
struct DhParameters
{
  Vec6 theta{};
  Vec6 a{};
  Vec6 d{};
  Vec6 alpha{};
};

/// Nominal UR5e parameters with zero theta offsets.
DhParameters defaultDhParameters();

/// "calib_" followed by 16 lower-case hex digits of FNV-1a 64 over the big-endian IEEE-754 bytes of
/// theta[0..5], a[0..5], d[0..5], alpha[0..5].
std::string calibrationHash(const DhParameters& dh);

using Mat3 = std::array<Vec3, 3>;

/// Rotation matrix of a rotation vector (axis times angle).
Mat3 rotationFromVector(const Vec3& rv);
/// Rotation vector (axis times angle, angle in [0, pi]) of a rotation matrix.
Vec3 vectorFromRotation(const Mat3& r);
Mat3 multiply(const Mat3& a, const Mat3& b);
Vec3 multiply(const Mat3& a, const Vec3& v);
Mat3 transpose(const Mat3& a);

/// Pose (x, y, z, rx, ry, rz) of the tool centre point for joint positions q: standard DH chain with
/// joint angle q[i] + theta[i], then the TCP offset (a pose in the flange frame).
Vec6 forwardKinematics(const DhParameters& dh, const Vec6& q, const Vec6& tcp_offset);

/// Joint positions whose TCP pose is `pose`, found by damped least squares starting at `seed`, so the
/// solution is the one next to the seed (the arm's configuration is kept). Each joint ends within pi
/// of its seed value. Nothing when the iteration does not reach the pose within 1e-7 (m, rad): the pose
/// is out of reach, or not reachable from the seed's configuration.
std::optional<Vec6> inverseKinematics(const DhParameters& dh, const Vec6& pose, const Vec6& tcp_offset,
                                      const Vec6& seed);

/// Distance between the positions of two poses (m) and the angle between their orientations (rad).
double poseDistance(const Vec6& a, const Vec6& b);
double poseAngle(const Vec6& a, const Vec6& b);

/// Pose between a (s = 0) and b (s = 1): linear position, rotation along the shortest arc.
Vec6 interpolatePose(const Vec6& a, const Vec6& b, double s);

}  // namespace robot_sim
