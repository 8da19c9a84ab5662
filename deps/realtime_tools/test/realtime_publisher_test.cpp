// RealtimePublisher against a live ROS master: delivery, the one-message hand-over rule,
// latching and thread shutdown.
#include <gtest/gtest.h>

#include <realtime_tools/realtime_publisher.h>
#include <ros/ros.h>
#include <std_msgs/String.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
constexpr auto kWait = 20s;  // generous bound for anything that crosses threads or sockets

// Waits until `done` holds, polling; false when it still does not after kWait.
bool eventually(const std::function<bool()>& done)
{
  // The condition is tested before the deadline, so one that already holds returns without
  // sleeping. Whatever a successful call does stays in effect: after polling trylock(), the caller
  // owns the lock.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done())
  {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Collects the strings received on a topic.
class Inbox
{
public:
  Inbox(ros::NodeHandle& nh, const std::string& topic)
    : sub_(nh.subscribe(topic, 10, &Inbox::receive, this))
  {
  }

  // Looks at the link from the subscriber's side. Tests on unlatched topics wait for it before
  // handing over, since a message sent earlier would not reach this inbox.
  bool connected() const
  {
    return sub_.getNumPublishers() > 0;
  }

  // Returns a copy, so the caller can compare it while the spinner thread goes on appending.
  std::vector<std::string> received()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  // Waits until the last received string is `text`.
  bool waitForLast(const std::string& text)
  {
    return eventually([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return !received_.empty() && received_.back() == text;
    });
  }

private:
  void receive(const std_msgs::String::ConstPtr& msg)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(msg->data);
  }

  std::mutex mutex_;
  std::vector<std::string> received_;
  // Declared last so that the mutex and the vector exist before the first callback can run, and
  // outlive the subscription on destruction.
  ros::Subscriber sub_;
};

// Closed gate that the publishing thread of a GatedString publisher stops at while serialising.
class Gate
{
public:
  void close()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    waiting_ = false;
  }
  void open()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Called by the publishing thread.
  void pass()
  {
    // The flag is raised even when the gate is open, but then the wait returns without releasing
    // the mutex and the flag drops again unseen. Thus waitUntilSomeoneWaits() reports only a
    // thread that is really held. The kWait bound lets the publishing thread go on if a test stops
    // early with the gate shut; the publisher's destructor waits for that thread.
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kWait, [this] { return open_; });
    waiting_ = false;
  }
  bool waitUntilSomeoneWaits()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [this] { return waiting_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool waiting_ = false;
};

// Global because roscpp calls the static Serializer functions, which have no other way to reach a
// test's own object.
Gate gate;

// A std_msgs/String whose serialisation passes the gate.
struct GatedString : std_msgs::String
{
};

// Reads the kernel's thread count for this process, or gives -1 where the status file has no such
// entry or cannot be opened.
int threadCount()
{
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key)
  {
    if (key == "Threads:")
    {
      int n = 0;
      status >> n;
      return n;
    }
  }
  return -1;
}

// Waits for the previous message to be taken over, so consecutive calls do not overwrite each
// other. ASSERT_TRUE only leaves this function on failure; the calling test carries on.
void handOver(realtime_tools::RealtimePublisher<std_msgs::String>& pub, const std::string& text)
{
  ASSERT_TRUE(eventually([&] { return pub.trylock(); }));
  pub.msg_.data = text;
  pub.unlockAndPublish();
}
}  // namespace

namespace ros
{
namespace message_traits
{
// Checksum, type name and definition are inherited from std_msgs/String, so an Inbox subscribed to
// the plain type can connect to a GatedString topic.
template <>
struct MD5Sum<GatedString> : MD5Sum<std_msgs::String>
{
};
template <>
struct DataType<GatedString> : DataType<std_msgs::String>
{
};
template <>
struct Definition<GatedString> : Definition<std_msgs::String>
{
};
}  // namespace message_traits
namespace serialization
{
template <>
struct Serializer<GatedString>
{
  template <typename Stream>
  static void write(Stream& stream, const GatedString& m)
  {
    // Serialisation happens inside publish(), which the publishing thread calls after releasing
    // the publisher's lock. Stopping here therefore leaves trylock() free to succeed.
    gate.pass();
    stream.next(m.data);
  }
  static uint32_t serializedLength(const GatedString& m)
  {
    return serializationLength(m.data);
  }
};
}  // namespace serialization
}  // namespace ros

class RealtimePublisherTest : public ::testing::Test
{
protected:
  // The private namespace puts the topics under this node's own name.
  ros::NodeHandle nh_{ "~" };
};

TEST_F(RealtimePublisherTest, HandedOverMessageReachesSubscriber)
{
  realtime_tools::RealtimePublisher<std_msgs::String> pub(nh_, "delivered", 10);
  Inbox inbox(nh_, "delivered");
  ASSERT_TRUE(eventually([&] { return inbox.connected(); }));

  handOver(pub, "first");
  ASSERT_TRUE(inbox.waitForLast("first"));
  handOver(pub, "second");
  ASSERT_TRUE(inbox.waitForLast("second"));
  EXPECT_EQ(inbox.received(), (std::vector<std::string>{ "first", "second" }));
}

TEST_F(RealtimePublisherTest, TrylockFailsWhileMessageIsPending)
{
  realtime_tools::RealtimePublisher<GatedString> pub(nh_, "gated", 10);
  Inbox inbox(nh_, "gated");
  ASSERT_TRUE(eventually([&] { return inbox.connected(); }));

  // The publishing thread takes message 1 and stops at the gate while publishing it.
  gate.close();
  // The lock is taken by hand because handOver() accepts only plain string publishers.
  ASSERT_TRUE(pub.trylock());
  pub.msg_.data = "1";
  pub.unlockAndPublish();
  ASSERT_TRUE(gate.waitUntilSomeoneWaits());

  // Message 1 was taken, so the next one may be handed over; it then stays pending.
  ASSERT_TRUE(pub.trylock());
  // The thread is still held inside publish() for message 1, so nothing clears pending_ after this
  // hand-over. Both trylock() calls below find the mutex free but the message waiting.
  pub.msg_.data = "2";
  pub.unlockAndPublish();
  EXPECT_FALSE(pub.trylock());
  EXPECT_FALSE(pub.trylock());

  // Once released, the thread finishes message 1, copies message 2 and clears pending_, which lets
  // trylock() succeed. Plain unlock() follows so that "2" is not sent a second time.
  gate.open();
  EXPECT_TRUE(eventually([&] { return pub.trylock(); }));
  pub.unlock();
  ASSERT_TRUE(inbox.waitForLast("2"));
  EXPECT_EQ(inbox.received(), (std::vector<std::string>{ "1", "2" }));
}

TEST_F(RealtimePublisherTest, LatchedPublisherServesLateSubscriber)
{
  realtime_tools::RealtimePublisher<std_msgs::String> pub(nh_, "latched", 1, true);
  Inbox early(nh_, "latched");
  ASSERT_TRUE(eventually([&] { return early.connected(); }));
  handOver(pub, "old");
  handOver(pub, "last");
  ASSERT_TRUE(early.waitForLast("last"));  // "last" has been published

  // Subscribing only after "last" went out matters: a latched topic keeps just its newest message,
  // so exactly one string is expected here.
  Inbox late(nh_, "latched");
  ASSERT_TRUE(late.waitForLast("last"));
  EXPECT_EQ(late.received(), std::vector<std::string>{ "last" });
}

TEST_F(RealtimePublisherTest, LatchedMessageHandedOverWithoutSubscriberReachesLateOne)
{
  realtime_tools::RealtimePublisher<std_msgs::String> pub(nh_, "latched_alone", 1, true);
  // On a latched topic unlockAndPublish() skips the subscriber test and always marks the message
  // as pending.
  handOver(pub, "nobody listened");
  // Taken over by the publishing thread although nobody subscribes: the topic is latched.
  ASSERT_TRUE(eventually([&] { return pub.trylock(); }));
  pub.unlock();

  Inbox late(nh_, "latched_alone");
  ASSERT_TRUE(late.waitForLast("nobody listened"));
}

TEST_F(RealtimePublisherTest, SubscribersThatComeAndGoAreServed)
{
  realtime_tools::RealtimePublisher<std_msgs::String> pub(nh_, "come_and_go", 10);
  // Nobody subscribes and the topic is not latched, so this text is dropped at hand-over and must
  // not show up in the first round's inbox.
  handOver(pub, "before anyone");
  for (const std::string round : { "first", "second" })
  {
    SCOPED_TRACE(round);
    // A new inbox each round starts empty and unsubscribes at the end of the loop body, so it
    // should hold that round's text alone.
    Inbox inbox(nh_, "come_and_go");
    ASSERT_TRUE(eventually([&] { return inbox.connected(); }));
    handOver(pub, round);
    ASSERT_TRUE(inbox.waitForLast(round));
    EXPECT_EQ(inbox.received(), std::vector<std::string>{ round });
    // The subscriber leaves; the publisher notices within its check period.
  }
  // Spans about three of the publisher's 100 ms subscriber checks, time enough to clear
  // has_subscribers_. The next hand-over then reaches nobody, and "third" proves that a new
  // subscriber is noticed again.
  std::this_thread::sleep_for(300ms);
  handOver(pub, "after everyone");
  Inbox last(nh_, "come_and_go");
  ASSERT_TRUE(eventually([&] { return last.connected(); }));
  handOver(pub, "third");
  ASSERT_TRUE(last.waitForLast("third"));
  EXPECT_EQ(last.received(), std::vector<std::string>{ "third" });
}

TEST_F(RealtimePublisherTest, DestructionEndsThePublishingThread)
{
  {
    // Run once before counting, so that threads roscpp may start on first use are already part of
    // the baseline.
    realtime_tools::RealtimePublisher<std_msgs::String> warm_up(nh_, "churn", 1);
  }
  // Rules out the -1 of a failed read, which would make the baseline meaningless.
  ASSERT_TRUE(eventually([] { return threadCount() > 0; }));
  const int baseline = threadCount();

  for (int i = 0; i < 50; ++i)
  {
    realtime_tools::RealtimePublisher<std_msgs::String> pub(nh_, "churn", 1);
    // Odd rounds destroy the publisher right after starting it, when its thread may not have
    // reached its first wait.
    if (i % 2 == 0)
      handOver(pub, "pending at destruction");
  }
  for (int i = 0; i < 10; ++i)
  {
    // Odd rounds never call init(), so the destructor must also finish with no thread to join.
    realtime_tools::RealtimePublisher<std_msgs::String> pub;
    if (i % 2 == 0)
      pub.init(nh_, "churn_late_init", 1);
  }
  EXPECT_TRUE(eventually([&] { return threadCount() <= baseline; })) << threadCount() << " threads, " << baseline
                                                                      << " before";
}

TEST_F(RealtimePublisherTest, SecondInitIsRefused)
{
  realtime_tools::RealtimePublisher<std_msgs::String> pub(nh_, "twice", 1);
  // The constructor has already started the thread, and init() throws on seeing it before changing
  // any member.
  EXPECT_THROW(pub.init(nh_, "twice", 1), std::logic_error);
}

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "realtime_publisher_test");
  // One background thread runs the subscriber callbacks while the tests block in their polling
  // loops; without it no Inbox would receive anything.
  ros::AsyncSpinner spinner(1);
  spinner.start();
  const int result = RUN_ALL_TESTS();
  spinner.stop();
  ros::shutdown();
  return result;
}
