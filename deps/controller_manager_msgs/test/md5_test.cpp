// The generated types carry the md5sums of the public controller_manager_msgs definitions, so
// that tools built against the public package (spawner, rqt) call our controller manager.
#include <gtest/gtest.h>

#include <md5_case.h>

#include <controller_manager_msgs/ListControllerTypes.h>
#include <controller_manager_msgs/ListControllers.h>
#include <controller_manager_msgs/LoadController.h>
#include <controller_manager_msgs/SwitchController.h>
#include <controller_manager_msgs/UnloadController.h>

using msg_test_support::expectMd5sums;
using msg_test_support::message;
using msg_test_support::service;

namespace cmm = controller_manager_msgs;

TEST(ControllerManagerMsgs, Md5sumsMatchThePublicDefinitions)
{
  expectMd5sums({
    message<cmm::HardwareInterfaceResources>("f25b55cbf1d1f76e82e5ec9e83f76258"),
    message<cmm::ControllerState>("aeb6b261d97793ab74099a3740245272"),
    service<cmm::ListControllers>("1341feb2e63fa791f855565d0da950d8"),
    service<cmm::ListControllerTypes>("c1d4cd11aefa9f97ba4aeb5b33987f4e"),
    service<cmm::LoadController>("647e5c54b8d6468952d8d31f1efe96c0"),
    service<cmm::UnloadController>("647e5c54b8d6468952d8d31f1efe96c0"),
    service<cmm::SwitchController>("b29a7abc673b2c54c14b54e50f8d06a5"),
  });
}
