// The service's key derivations on threads of their own, taken in turns by peer address.
#include "platform/parvel/server/login_pool.h"

#include <system_error>
#include <utility>

namespace Parvel::Server {

LoginPool::LoginPool(size_t threads) : maxThreads_(threads == 0 ? 1 : threads) {}

LoginPool::~LoginPool() {
  Stop();
  for (std::thread& thread : threads_) thread.join();
}

bool LoginPool::Post(const std::string& address, std::function<void()> job) {
  Common::PlainLock lock(mutex_);
  if (stopping_) return false;
  if (idle_ == 0 && threads_.size() < maxThreads_) {
    try {
      threads_.emplace_back([this] { Work(); });
      ++live_;
    } catch (const std::system_error&) {
      // Out of threads: a running one takes the job later; with none, nobody would.
      if (threads_.empty()) return false;
    }
  }
  std::deque<std::function<void()>>& queue = queued_[address];
  if (queue.empty()) turns_.push_back(address);
  queue.push_back(std::move(job));
  wake_.NotifyOne();
  return true;
}

void LoginPool::Stop() {
  std::map<std::string, std::deque<std::function<void()>>> dropped;
  {
    Common::PlainLock lock(mutex_);
    stopping_ = true;
    dropped.swap(queued_);
    turns_.clear();
    wake_.NotifyAll();
  }
  // Dropped outside the lock: a job's captures may close sockets or take other locks.
}

bool LoginPool::WaitEnded(std::chrono::steady_clock::time_point deadline) {
  Common::PlainLock lock(mutex_);
  return ended_.WaitUntil(lock, deadline, [this]() REQUIRES(mutex_) { return live_ == 0; });
}

size_t LoginPool::Pending() {
  Common::PlainLock lock(mutex_);
  size_t queued = 0;
  for (const auto& [address, queue] : queued_) queued += queue.size();
  return queued + running_;
}

void LoginPool::Work() {
  Common::PlainLock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.Wait(lock, [this]() REQUIRES(mutex_) { return stopping_ || !turns_.empty(); });
    --idle_;
    if (stopping_) break;
    std::string address = std::move(turns_.front());
    turns_.pop_front();
    auto found = queued_.find(address);
    std::function<void()> job = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty()) {
      queued_.erase(found);
    } else {
      turns_.push_back(std::move(address));
    }
    ++running_;
    lock.Unlock();
    job();
    job = nullptr;
    lock.Lock();
    --running_;
  }
  --live_;
  ended_.NotifyAll();
}

}  // namespace Parvel::Server
