#ifndef REALTIME_TOOLS_REALTIME_PUBLISHER_H
#define REALTIME_TOOLS_REALTIME_PUBLISHER_H

#include <ros/node_handle.h>
#include <ros/publication.h>
#include <ros/publisher.h>
#include <ros/topic_manager.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace realtime_tools
{
/**
 * Publishes messages from a realtime thread without blocking it.
 *
 * The realtime side fills `msg_` while holding the publisher's lock and hands it over with
 * unlockAndPublish(); a thread owned by the publisher copies the message out and publishes
 * the copy. Only one message is held: trylock() fails while the previous one has not been
 * taken over yet, so a realtime loop skips that cycle instead of waiting.
 *
 * The thread is woken only for a message that someone can receive: while the topic has no
 * subscriber and is not latched, unlockAndPublish() hands nothing over, as publishing it would
 * reach nobody.
 *
 * Realtime-safe: trylock(), unlockAndPublish(), unlock(). Not realtime-safe: construction,
 * init(), lock(), stop(), destruction.
 */
template <class Msg>
class RealtimePublisher
{
public:
  /// The message handed over by unlockAndPublish(). Touch it only while holding the lock.
  Msg msg_;

  /// Advertises `topic` on `node` and starts the publishing thread.
  RealtimePublisher(const ros::NodeHandle& node, const std::string& topic, int queue_size, bool latched = false)
  {
    init(node, topic, queue_size, latched);
  }

  /// A publisher that does nothing until init() is called.
  RealtimePublisher() = default;

  RealtimePublisher(const RealtimePublisher&) = delete;
  RealtimePublisher& operator=(const RealtimePublisher&) = delete;

  /// Stops the publishing thread, waits for it to end, then shuts the ROS publisher down.
  /// A message still waiting to go out is dropped. Must not be called while holding the lock.
  ~RealtimePublisher()
  {
    stop();
    {
      // Taking the lock once means the thread is not between testing keep_running_ and
      // waiting, so it cannot miss the notification below.
      std::lock_guard<std::mutex> lock(msg_mutex_);
    }
    wake_.notify_one();
    while (is_running_)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (thread_.joinable())
      thread_.join();
    publisher_.shutdown();
    publication_.reset();
  }

  /// Advertises `topic` on `node` and starts the publishing thread. Throws std::logic_error
  /// when the publisher was already initialised.
  void init(const ros::NodeHandle& node, const std::string& topic, int queue_size, bool latched = false)
  {
    if (thread_.joinable())
      throw std::logic_error("RealtimePublisher for '" + topic + "' is already initialised");
    node_ = node;
    topic_ = topic;
    latched_ = latched;
    publisher_ = node_.advertise<Msg>(topic_, queue_size, latched);
    // roscpp's record of the topic answers "any subscriber?" without a look-up by name.
    publication_ = ros::TopicManager::instance()->lookupPublication(publisher_.getTopic());
    has_subscribers_ = false;
    keep_running_ = true;
    is_running_ = true;
    try
    {
      thread_ = std::thread(&RealtimePublisher::publishingLoop, this);
    }
    catch (...)
    {
      keep_running_ = false;
      is_running_ = false;
      publisher_.shutdown();
      publication_.reset();
      throw;
    }
  }

  /// Asks the publishing thread to end; does not wait for it.
  void stop()
  {
    keep_running_ = false;
    wake_.notify_one();
  }

  /// Takes the lock when it is free and the previous message has been taken over by the
  /// publishing thread; returns false without waiting otherwise. On true, fill `msg_` and
  /// call unlockAndPublish() (or unlock() to hand nothing over).
  bool trylock()
  {
    if (!msg_mutex_.try_lock())
      return false;
    if (pending_)
    {
      msg_mutex_.unlock();
      return false;
    }
    return true;
  }

  /// Marks `msg_` for publishing and releases the lock. Call only while holding the lock.
  /// Wakes the publishing thread (a futex wake at most; it never waits). Hands nothing over
  /// while nobody subscribes to a topic that is not latched.
  void unlockAndPublish()
  {
    if (!latched_ && !has_subscribers_)
    {
      // Asks roscpp only while no subscriber is known; the publishing thread forgets them.
      if (!anySubscriber())
      {
        msg_mutex_.unlock();
        return;
      }
      has_subscribers_ = true;
    }
    pending_ = true;
    msg_mutex_.unlock();
    wake_.notify_one();
  }

  /// Takes the lock, waiting for it; does not wait for a pending message to go out.
  void lock()
  {
    msg_mutex_.lock();
  }

  /// Releases the lock without handing a message over.
  void unlock()
  {
    msg_mutex_.unlock();
  }

private:
  // Copies each handed-over message out under the lock and publishes the copy outside it.
  // Every SUBSCRIBER_CHECK it also asks roscpp whether the topic still has subscribers.
  void publishingLoop()
  {
    auto next_check = std::chrono::steady_clock::now() + SUBSCRIBER_CHECK;
    std::unique_lock<std::mutex> lock(msg_mutex_);
    while (keep_running_)
    {
      // The timeout only bounds the wait; unlockAndPublish() and stop() wake the thread.
      const bool woken = wake_.wait_until(lock, next_check, [this] { return pending_ || !keep_running_; });
      if (!keep_running_)
        break;
      if (woken)
      {
        outgoing_ = msg_;
        pending_ = false;
        lock.unlock();
        publisher_.publish(outgoing_);
        lock.lock();
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_check)
      {
        next_check = now + SUBSCRIBER_CHECK;
        if (has_subscribers_ && !anySubscriber())
          has_subscribers_ = false;
      }
    }
    is_running_ = false;
  }

  static constexpr std::chrono::milliseconds SUBSCRIBER_CHECK{ 100 };

  bool anySubscriber() const
  {
    return publication_ ? publication_->hasSubscribers() : publisher_.getNumSubscribers() > 0;
  }

  ros::NodeHandle node_;
  std::string topic_;
  ros::Publisher publisher_;
  ros::PublicationPtr publication_;

  std::mutex msg_mutex_;
  std::condition_variable wake_;
  bool pending_ = false;  // under msg_mutex_: msg_ waits for the publishing thread
  Msg outgoing_;          // publishing thread only: the copy being published, reused
  bool latched_ = false;
  std::atomic<bool> has_subscribers_{ false };  // a subscriber was seen and not found gone since

  std::atomic<bool> keep_running_{ false };
  std::atomic<bool> is_running_{ false };
  std::thread thread_;
};

}  // namespace realtime_tools

#endif  // REALTIME_TOOLS_REALTIME_PUBLISHER_H
