#ifndef MSG_TEST_SUPPORT_MD5_CASE_H
#define MSG_TEST_SUPPORT_MD5_CASE_H

#include <gtest/gtest.h>
#include <ros/message_traits.h>
#include <ros/service_traits.h>

#include <string>
#include <vector>

namespace msg_test_support
{
/// One generated type: its name, the md5sum the generator gave it, and the md5sum it must have.
struct Md5Case
{
  std::string type;
  std::string actual;
  std::string expected;
};

/// The md5sum that peers compare for message type M (topics, action topics).
template <typename M>
Md5Case message(const std::string& expected)
{
  return { ros::message_traits::datatype<M>(), ros::message_traits::md5sum<M>(), expected };
}

/// The md5sum that peers compare for service type S.
template <typename S>
Md5Case service(const std::string& expected)
{
  return { ros::service_traits::datatype<S>(), ros::service_traits::md5sum<S>(), expected };
}

/// Expects every generated type to have the md5sum it must have.
inline void expectMd5sums(const std::vector<Md5Case>& cases)
{
  for (const Md5Case& c : cases)
    EXPECT_EQ(c.actual, c.expected) << c.type;
}

}  // namespace msg_test_support

#endif  // MSG_TEST_SUPPORT_MD5_CASE_H
