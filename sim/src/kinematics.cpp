/*
 * Converts between joint angles and tool poses of a six-joint arm described by Denavit-Hartenberg
 * parameters. A pose is a Vec6 of position followed by a rotation vector, whose length is the
 * angle; internally it becomes a Transform, so that frames can be chained by matrix products. The
 * forward direction multiplies the joint frames and the tool offset, and the inverse runs that
 * same chain repeatedly inside an iterative solver. The functions keep no state between calls.
 */
#include "robot_sim/kinematics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace robot_sim
{
namespace
{
constexpr double kPi = 3.14159265358979323846;

Mat3 identity()
{
  return Mat3{ Vec3{ 1, 0, 0 }, Vec3{ 0, 1, 0 }, Vec3{ 0, 0, 1 } };
}

struct Transform
{
  Mat3 r = identity();
  Vec3 p{};
};

// The result applies b first and then a, so b's offset has to be turned by a.r before a.p is
// added.
Transform compose(const Transform& a, const Transform& b)
{
  Transform t;
  t.r = multiply(a.r, b.r);
  const Vec3 rp = multiply(a.r, b.p);
  for (size_t i = 0; i < 3; ++i)
    t.p[i] = a.p[i] + rp[i];
  return t;
}

// One joint frame: turn by theta about z, shift by d along z, shift by a along the new x, then
// turn by alpha about that x.
Transform dhTransform(double theta, double a, double d, double alpha)
{
  const double ct = std::cos(theta), st = std::sin(theta);
  const double ca = std::cos(alpha), sa = std::sin(alpha);
  Transform t;
  t.r = Mat3{ Vec3{ ct, -st * ca, st * sa }, Vec3{ st, ct * ca, -ct * sa }, Vec3{ 0, sa, ca } };
  t.p = Vec3{ a * ct, a * st, d };
  return t;
}
}  // namespace

DhParameters defaultDhParameters()
{
  DhParameters dh;
  dh.theta = Vec6{ 0, 0, 0, 0, 0, 0 };
  dh.a = Vec6{ 0, -0.425, -0.3922, 0, 0, 0 };
  dh.d = Vec6{ 0.1625, 0, 0, 0.1333, 0.0997, 0.0996 };
  dh.alpha = Vec6{ kPi / 2, 0, 0, kPi / 2, -kPi / 2, 0 };
  return dh;
}

std::string calibrationHash(const DhParameters& dh)
{
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const Vec6* group : { &dh.theta, &dh.a, &dh.d, &dh.alpha })
  {
    // Hashes the raw bits, most significant byte first, so the result does not depend on the
    // host's byte order. Even 0.0 and -0.0 give different hashes.
    for (double value : *group)
    {
      uint64_t bits = 0;
      std::memcpy(&bits, &value, sizeof(bits));
      for (int shift = 56; shift >= 0; shift -= 8)
      {
        hash ^= (bits >> shift) & 0xff;
        hash *= 0x100000001b3ULL;
      }
    }
  }
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
  return std::string("calib_") + text;
}

// Rodrigues' formula on the normalized axis. For {0, 0, pi/2}, c is 0 while s and t are 1, which
// gives the rows {0, -1, 0}, {1, 0, 0}, {0, 0, 1}.
Mat3 rotationFromVector(const Vec3& rv)
{
  const double angle = std::sqrt(rv[0] * rv[0] + rv[1] * rv[1] + rv[2] * rv[2]);
  if (angle < 1e-12)
    return identity();
  const double x = rv[0] / angle, y = rv[1] / angle, z = rv[2] / angle;
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  return Mat3{ Vec3{ t * x * x + c, t * x * y - s * z, t * x * z + s * y },
               Vec3{ t * x * y + s * z, t * y * y + c, t * y * z - s * x },
               Vec3{ t * x * z - s * y, t * y * z + s * x, t * z * z + c } };
}

// The angle found lies in 0..pi, because two_sin is never negative. A vector {0, 0, 1.5 pi}
// therefore comes back from its matrix as {0, 0, -pi/2}, the same rotation.
Vec3 vectorFromRotation(const Mat3& r)
{
  // The antisymmetric part gives 2 sin(angle) times the axis; atan2 keeps the angle accurate near pi.
  const Vec3 w{ r[2][1] - r[1][2], r[0][2] - r[2][0], r[1][0] - r[0][1] };
  const double two_sin = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  const double cos_angle = (r[0][0] + r[1][1] + r[2][2] - 1) / 2;
  const double angle = std::atan2(two_sin / 2, cos_angle);
  if (angle < 1e-12)
    return Vec3{ 0, 0, 0 };
  Vec3 axis{};
  // Below 120 degrees w gives the axis directly; closer to pi it shrinks towards zero and loses
  // its direction.
  if (cos_angle > -0.5)
  {
    for (size_t i = 0; i < 3; ++i)
      axis[i] = w[i] / two_sin;
  }
  else
  {
    // Near pi: the symmetric part is (1 - cos) axis axis^T; take the column of the largest diagonal.
    const double one_minus_cos = 1 - cos_angle;
    // The largest diagonal belongs to the largest axis component, at least 1/sqrt(3) in size,
    // which keeps the divisor axis_k well away from zero.
    size_t k = 0;
    for (size_t i = 1; i < 3; ++i)
      if (r[i][i] > r[k][k])
        k = i;
    const double axis_k = std::sqrt(std::max(0.0, (r[k][k] - cos_angle) / one_minus_cos));
    for (size_t i = 0; i < 3; ++i)
      axis[i] = i == k ? axis_k : (r[i][k] + r[k][i]) / (2 * one_minus_cos * axis_k);
    // The column fixes the axis only up to its sign, which w decides. At exactly pi w vanishes,
    // and either sign describes the same rotation.
    if (axis[0] * w[0] + axis[1] * w[1] + axis[2] * w[2] < 0)
      for (double& a : axis)
        a = -a;
    const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    for (double& a : axis)
      a /= n;
  }
  return Vec3{ axis[0] * angle, axis[1] * angle, axis[2] * angle };
}

Mat3 multiply(const Mat3& a, const Mat3& b)
{
  Mat3 out{};
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j)
      out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  return out;
}

Vec3 multiply(const Mat3& a, const Vec3& v)
{
  return Vec3{ a[0][0] * v[0] + a[0][1] * v[1] + a[0][2] * v[2], a[1][0] * v[0] + a[1][1] * v[1] + a[1][2] * v[2],
               a[2][0] * v[0] + a[2][1] * v[1] + a[2][2] * v[2] };
}

Mat3 transpose(const Mat3& a)
{
  Mat3 out{};
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j)
      out[i][j] = a[j][i];
  return out;
}

namespace
{
// Each joint angle is added to its theta offset. The tool comes last because its offset is given
// in the frame of the last joint.
Transform tcpTransform(const DhParameters& dh, const Vec6& q, const Transform& tool)
{
  Transform t;
  for (size_t i = 0; i < 6; ++i)
    t = compose(t, dhTransform(q[i] + dh.theta[i], dh.a[i], dh.d[i], dh.alpha[i]));
  return compose(t, tool);
}

Transform poseTransform(const Vec6& pose)
{
  Transform t;
  t.r = rotationFromVector(Vec3{ pose[3], pose[4], pose[5] });
  t.p = Vec3{ pose[0], pose[1], pose[2] };
  return t;
}

/// Position error and rotation vector (base frame) that take `from` to `to`.
Vec6 poseError(const Transform& from, const Transform& to)
{
  const Vec3 w = vectorFromRotation(multiply(to.r, transpose(from.r)));
  return Vec6{ to.p[0] - from.p[0], to.p[1] - from.p[1], to.p[2] - from.p[2], w[0], w[1], w[2] };
}

/// Solves m x = b by Gaussian elimination with partial pivoting; false when m is singular.
bool solve6(std::array<Vec6, 6> m, Vec6 b, Vec6& x)
{
  for (size_t col = 0; col < 6; ++col)
  {
    // Dividing by the largest entry left in the column keeps each factor f at most 1 in size and
    // limits rounding errors.
    size_t pivot = col;
    for (size_t row = col + 1; row < 6; ++row)
      if (std::fabs(m[row][col]) > std::fabs(m[pivot][col]))
        pivot = row;
    if (std::fabs(m[pivot][col]) < 1e-15)
      return false;
    std::swap(m[col], m[pivot]);
    std::swap(b[col], b[pivot]);
    for (size_t row = col + 1; row < 6; ++row)
    {
      const double f = m[row][col] / m[col][col];
      for (size_t k = col; k < 6; ++k)
        m[row][k] -= f * m[col][k];
      b[row] -= f * b[col];
    }
  }
  // Back substitution from the last row up. The test itself decrements i, so the body sees 5 down
  // to 0.
  for (size_t i = 6; i-- > 0;)
  {
    double sum = b[i];
    for (size_t k = i + 1; k < 6; ++k)
      sum -= m[i][k] * x[k];
    x[i] = sum / m[i][i];
  }
  return true;
}
}  // namespace

Vec6 forwardKinematics(const DhParameters& dh, const Vec6& q, const Vec6& tcp_offset)
{
  const Transform t = tcpTransform(dh, q, poseTransform(tcp_offset));
  const Vec3 rv = vectorFromRotation(t.r);
  return Vec6{ t.p[0], t.p[1], t.p[2], rv[0], rv[1], rv[2] };
}

// Starts at the seed and repeats linearized steps until the position and rotation errors are both
// under kTolerance, so the seed influences which of several joint solutions is found. Returns
// nullopt when the iterations run out or the linear system cannot be solved.
std::optional<Vec6> inverseKinematics(const DhParameters& dh, const Vec6& pose, const Vec6& tcp_offset,
                                      const Vec6& seed)
{
  constexpr int kMaxIterations = 200;
  constexpr double kTolerance = 1e-7;
  constexpr double kStep = 1e-6;         // for the numerical Jacobian
  constexpr double kMaxJointStep = 0.3;  // rad per iteration
  constexpr double kDamping = 1e-4;

  const Transform tool = poseTransform(tcp_offset);
  const Transform target = poseTransform(pose);
  Vec6 q = seed;
  for (int iteration = 0; iteration < kMaxIterations; ++iteration)
  {
    const Transform current = tcpTransform(dh, q, tool);
    const Vec6 e = poseError(current, target);
    double err_p = 0, err_r = 0;
    for (size_t i = 0; i < 3; ++i)
    {
      err_p += e[i] * e[i];
      err_r += e[3 + i] * e[3 + i];
    }
    if (std::sqrt(err_p) < kTolerance && std::sqrt(err_r) < kTolerance)
    {
      // Full turns do not change the pose, so each joint is moved to within pi of its seed: with
      // seed 3.0, a result of -3.0 becomes about 3.283.
      for (size_t i = 0; i < 6; ++i)
        q[i] = seed[i] + std::remainder(q[i] - seed[i], 2 * kPi);
      return q;
    }
    // Jacobian columns: the pose change per joint.
    std::array<Vec6, 6> jac{};  // jac[row][joint]
    for (size_t j = 0; j < 6; ++j)
    {
      Vec6 qh = q;
      qh[j] += kStep;
      const Vec6 d = poseError(current, tcpTransform(dh, qh, tool));
      for (size_t row = 0; row < 6; ++row)
        jac[row][j] = d[row] / kStep;
    }
    // Damped least squares: dq = J^T (J J^T + l^2 I)^-1 e.
    std::array<Vec6, 6> jjt{};
    for (size_t r = 0; r < 6; ++r)
      for (size_t c = 0; c < 6; ++c)
      {
        // The damping on the diagonal keeps the system solvable near singular poses, where J J^T
        // loses rank.
        double sum = r == c ? kDamping * kDamping : 0.0;
        for (size_t k = 0; k < 6; ++k)
          sum += jac[r][k] * jac[c][k];
        jjt[r][c] = sum;
      }
    Vec6 y{};
    if (!solve6(jjt, e, y))
      return std::nullopt;
    double largest = 0.0;
    Vec6 dq{};
    for (size_t j = 0; j < 6; ++j)
    {
      for (size_t r = 0; r < 6; ++r)
        dq[j] += jac[r][j] * y[r];
      largest = std::max(largest, std::fabs(dq[j]));
    }
    // One factor for all joints keeps the direction of the step: if the largest change is 0.6,
    // every change is halved.
    const double scale = largest > kMaxJointStep ? kMaxJointStep / largest : 1.0;
    for (size_t j = 0; j < 6; ++j)
      q[j] += dq[j] * scale;
  }
  return std::nullopt;
}

double poseDistance(const Vec6& a, const Vec6& b)
{
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

double poseAngle(const Vec6& a, const Vec6& b)
{
  const Vec3 w = vectorFromRotation(multiply(transpose(poseTransform(a).r), poseTransform(b).r));
  return std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
}

// Position moves linearly, while the orientation turns evenly about the single axis of the
// relative rotation from a to b. That rotation is expressed in a's frame, hence the multiplication
// on the right of ra. s = 0 gives a and s = 1 gives b.
Vec6 interpolatePose(const Vec6& a, const Vec6& b, double s)
{
  const Mat3 ra = rotationFromVector(Vec3{ a[3], a[4], a[5] });
  const Mat3 rb = rotationFromVector(Vec3{ b[3], b[4], b[5] });
  const Vec3 delta = vectorFromRotation(multiply(transpose(ra), rb));
  const Mat3 r = multiply(ra, rotationFromVector(Vec3{ delta[0] * s, delta[1] * s, delta[2] * s }));
  const Vec3 rv = vectorFromRotation(r);
  Vec6 out{};
  for (size_t i = 0; i < 3; ++i)
    out[i] = a[i] + (b[i] - a[i]) * s;
  out[3] = rv[0];
  out[4] = rv[1];
  out[5] = rv[2];
  return out;
}

}  // namespace robot_sim
