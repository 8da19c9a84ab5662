#ifndef MSG_TEST_SUPPORT_MESSAGE_DECLARATIONS_H
#define MSG_TEST_SUPPORT_MESSAGE_DECLARATIONS_H

#include <ros/message_traits.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace msg_test_support
{
using Lines = std::vector<std::string>;

/// Constant and field lines of the top-level type of a full message definition (the part
/// before the first "=====" separator), without comments and blank lines and with no spaces
/// around '='. These lines are what a type's md5sum is computed from. String constants
/// holding '#' are not supported.
inline Lines declarations(const std::string& definition)
{
  static const std::regex comment("#.*");
  static const std::regex trim("^\\s+|\\s+$");
  static const std::regex equals("\\s*=\\s*");
  Lines out;
  std::istringstream in(definition);
  std::string line;
  while (std::getline(in, line) && line.rfind("=====", 0) != 0)
  {
    line = std::regex_replace(std::regex_replace(line, comment, ""), trim, "");
    line = std::regex_replace(line, equals, "=");
    if (!line.empty())
      out.push_back(line);
  }
  return out;
}

/// declarations() of the generated definition of message type M.
template <typename M>
Lines declarationsOf()
{
  return declarations(ros::message_traits::definition<M>());
}

/// One message type and the lines its definition must consist of, in order.
struct DeclarationCase
{
  const char* type;
  Lines actual;
  Lines expected;
};

}  // namespace msg_test_support

#endif  // MSG_TEST_SUPPORT_MESSAGE_DECLARATIONS_H
