#!/usr/bin/env python3
"""The IO adapter program's start-up (parameters, what it offers, its log), its failure status and
its shutdown."""
import signal
import unittest

import rosgraph
import rosnode
import rospy
import rostest

from adapter_test_support import AdapterProcess, case, wait_until

PKG = "zantor_ur_io_adapter"
DEFAULT_PREFIX = "/robot_description_end_effectors/gripper_group/"
LOGGER = "ros.zantor_ur_io_adapter"
# run_program is always offered beside the signal services.
SIGNAL_SERVICES = {"set_output_signal", "read_output_signal", "read_input_signal", "run_program"}
HAND_SERVICES = SIGNAL_SERVICES | {"control_hand"}
IO_STATES = "/ur_hardware_interface/io_states"
ROBOT_MODE = "/ur_hardware_interface/robot_mode"

SIGNAL_LINES = ["[INFO] [%s]: [Zantor UR IO adapter] Using signal numbers 17 and 16 (open/close hand)" % LOGGER,
                "[INFO] [%s]: [Zantor UR IO adapter] Using signal numbers 16 and 17 (is_open/is_closed)" % LOGGER]
NO_FINGER_LINE = ("[WARN] [%s]: [Zantor UR IO adapter] No joint finger name given - Publishing of joint values "
                  "for finger disabled!" % LOGGER)
HAND_OFF_LINE = ("[INFO] [%s]: [Zantor UR IO adapter] enable_control_hand false, not advertising joint states "
                 "and control_hand service!" % LOGGER)
NO_ROBOT_IP_LINE = "[ERROR] [%s]: Please provide robot_ip as param." % LOGGER
AUTOSTART_LINE = "[INFO] [%s]: [UrProgramLoader] Autostart enabled: %%s, for program %%s, sleep on retry: %%ss" % LOGGER
PORTS_LINE = ("[INFO] [%s]: [UrProgramLoader] urIp: 127.0.12.250, urScriptPort: 30002, dashboardServerPort: 29999, "
              "reverse server port: 50000" % LOGGER)


def graph(ns):
    """(services, publications, subscriptions) of the adapter node in `ns`; service names relative to `ns`."""
    node = ns + "/zantor_io_client_adapter"
    pubs, subs, srvs = rosgraph.Master("/node_lifecycle_test").getSystemState()

    def of(entries):
        return {name for name, nodes in entries if node in nodes}

    services = {name[len(ns) + 1:] for name in of(srvs) if not name.startswith(node + "/")}
    return services, of(pubs) - {"/rosout"}, of(subs)


def set_params(params):
    for key, value in params.items():
        rospy.set_param(key, value)


def delete_params(params):
    for key in params:
        if rospy.has_param(key):
            rospy.delete_param(key)


class NodeLifecycleTest(unittest.TestCase):
    def start(self, ns, params):
        """Starts the program in `ns` with these parameters ("~x" is the node's private x) and waits for
        its last start-up service."""
        resolved = {key.replace("~", ns + "/zantor_io_client_adapter/"): value for key, value in params.items()}
        set_params(resolved)
        self.addCleanup(delete_params, resolved)
        adapter = AdapterProcess(ns)
        self.addCleanup(adapter.stop)
        rospy.wait_for_service(ns + "/read_input_signal", timeout=60)
        return adapter

    def test_start_up(self):
        # namespace, parameters, services, publications, subscriptions, lines logged, lines not logged
        cases = [
            ("/defaults", {"~robot_ip": "127.0.12.250"}, HAND_SERVICES, set(), {ROBOT_MODE},
             SIGNAL_LINES + [NO_FINGER_LINE, AUTOSTART_LINE % (1, "zantor.urp", 5), PORTS_LINE], [HAND_OFF_LINE]),
            ("/hand_off", {"~robot_ip": "127.0.12.250", DEFAULT_PREFIX + "enable_control_hand": False},
             SIGNAL_SERVICES, set(), {ROBOT_MODE}, SIGNAL_LINES + [HAND_OFF_LINE], [NO_FINGER_LINE]),
            ("/hand_off_with_finger", {"~robot_ip": "127.0.12.250", "~gripper_params_prefix": "/g1/",
                                       "/g1/enable_control_hand": False, "/g1/joint_finger_name": "finger"},
             SIGNAL_SERVICES, set(), {ROBOT_MODE}, SIGNAL_LINES + [HAND_OFF_LINE], [NO_FINGER_LINE]),
            ("/finger", {"~robot_ip": "127.0.12.250", "~gripper_params_prefix": "/g2/",
                         "/g2/joint_finger_name": "finger", "/g2/open_hand_signal_number": 3,
                         "/g2/close_hand_signal_number": 4, "/g2/is_open_signal_number": 5,
                         "/g2/is_closed_signal_number": 6},
             HAND_SERVICES, {"/finger/joint_states"}, {IO_STATES, ROBOT_MODE},
             ["[INFO] [%s]: [Zantor UR IO adapter] Using signal numbers 3 and 4 (open/close hand)" % LOGGER,
              "[INFO] [%s]: [Zantor UR IO adapter] Using signal numbers 5 and 6 (is_open/is_closed)" % LOGGER],
             [NO_FINGER_LINE]),
            # Keys are appended to the prefix as they are: "/g3" names /g3enable_control_hand.
            ("/no_slash", {"~robot_ip": "127.0.12.250", "~gripper_params_prefix": "/g3",
                           "/g3enable_control_hand": False, "/g3/enable_control_hand": True},
             SIGNAL_SERVICES, set(), {ROBOT_MODE}, [HAND_OFF_LINE], []),
            # A value of the wrong type takes the default.
            ("/wrong_type", {"~robot_ip": "127.0.12.250", "~gripper_params_prefix": "/g4/",
                             "/g4/open_hand_signal_number": "three", "/g4/enable_control_hand": "no"},
             HAND_SERVICES, set(), {ROBOT_MODE}, SIGNAL_LINES, []),
            # A prefix that makes no valid name: reported, and the defaults apply.
            ("/bad_prefix", {"~robot_ip": "127.0.12.250", "~gripper_params_prefix": "bad prefix/"},
             HAND_SERVICES, set(), {ROBOT_MODE},
             SIGNAL_LINES + ["[ERROR] [%s]: [Zantor UR IO adapter] Parameter name 'bad prefix/enable_control_hand' "
                             "is invalid, using the default: " % LOGGER], []),
            # Autostart off: no robot_mode subscription; run_program is still offered.
            ("/no_autostart", {"~robot_ip": "127.0.12.250", "~enable_autostart": False,
                               "~autostart_ur_program_name": "cell.urp", "~autostart_sleep_on_retry": 0.25},
             HAND_SERVICES, set(), set(), [AUTOSTART_LINE % (0, "cell.urp", 0.25), PORTS_LINE], []),
            # A pause that is no number of seconds takes the default, with a warning.
            ("/bad_pause", {"~robot_ip": "127.0.12.250", "~autostart_sleep_on_retry": -1.0},
             HAND_SERVICES, set(), {ROBOT_MODE},
             ["[WARN] [%s]: [UrProgramLoader] autostart_sleep_on_retry -1 is no pause in seconds, using 5" % LOGGER,
              AUTOSTART_LINE % (1, "zantor.urp", 5)], []),
        ]
        for ns, params, services, pubs, subs, logged, not_logged in cases:
            with case(ns=ns):
                adapter = self.start(ns, params)
                wanted = (services, pubs, subs)
                self.assertEqual(wait_until(lambda: graph(ns) == wanted, 10) and graph(ns), wanted)
                for line in logged:
                    self.assertTrue(adapter.wait_for(line, 10), "missing %r in %r" % (line, adapter.lines()))
                for line in not_logged:
                    self.assertNotIn(line, adapter.lines())
                adapter.stop()
                delete_params(params)

    def test_missing_robot_ip_fails_start_up(self):
        for ns, robot_ip in [("/no_ip", None), ("/empty_ip", ""), ("/number_ip", 5)]:
            with case(ns=ns, robot_ip=robot_ip):
                if robot_ip is not None:
                    key = ns + "/zantor_io_client_adapter/robot_ip"
                    rospy.set_param(key, robot_ip)
                    self.addCleanup(delete_params, [key])
                adapter = AdapterProcess(ns)
                self.addCleanup(adapter.stop)
                self.assertNotEqual(adapter.wait(), 0)
                lines = adapter.lines()
                self.assertIn(NO_ROBOT_IP_LINE, lines)
                self.assertFalse([line for line in lines if "Zantor UR IO adapter" in line], lines)
                self.assertEqual(graph(ns), (set(), set(), set()))

    def test_shutdown(self):
        # SIGINT (ROS's own handling) and a shutdown request from rosnode both end the program with 0.
        for ns, stop in [("/sigint", lambda a: a.proc.send_signal(signal.SIGINT)),
                         ("/rosnode_kill", lambda a: rosnode.kill_nodes(["/rosnode_kill/zantor_io_client_adapter"]))]:
            with case(ns=ns):
                adapter = self.start(ns, {"~robot_ip": "127.0.12.250", "~gripper_params_prefix": "/g5/",
                                          "/g5/joint_finger_name": "finger"})
                self.assertTrue(wait_until(lambda: graph(ns)[0] == HAND_SERVICES, 10))
                stop(adapter)
                self.assertEqual(adapter.wait(), 0)
                self.assertTrue(wait_until(lambda: graph(ns) == (set(), set(), set()), 10), graph(ns))


if __name__ == "__main__":
    rospy.init_node("node_lifecycle_test")
    rostest.rosrun(PKG, "node_lifecycle", NodeLifecycleTest)
