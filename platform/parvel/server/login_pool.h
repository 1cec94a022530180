// The service's key derivations: logins are checked on a few threads of their own, so that a
// burst of logins never stalls accepting or the calls of clients that have logged in, and peers of
// one address take turns with the others instead of queuing ahead of them.
//
//   Parvel::Server::LoginPool pool(4);
//   pool.Post("192.0.2.7", [peer] { peer->CheckLogin(); });
//   pool.Stop();  // drops what has not started and ends the threads
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/common/plain_mutex.h"

namespace Parvel::Server {

class LoginPool {
 public:
  // At most `threads` logins at once (at least one); threads start as work comes.
  explicit LoginPool(size_t threads);
  // Stops, then joins every thread.
  ~LoginPool();
  LoginPool(const LoginPool&) = delete;
  LoginPool& operator=(const LoginPool&) = delete;

  // Queues `job` for the peer address `address`; jobs of different addresses take turns. False
  // (and `job` dropped) once stopping or when no thread can run it. Any thread.
  bool Post(const std::string& address, std::function<void()> job) EXCLUDES(mutex_);
  // Drops the jobs that have not started and lets the threads end after their current job. Any
  // thread; does not wait.
  void Stop() EXCLUDES(mutex_);
  // Waits until every thread has ended, at most until `deadline`; true when they have. After Stop.
  bool WaitEnded(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);
  // The logins queued or running now. Any thread.
  size_t Pending() EXCLUDES(mutex_);

 private:
  void Work() EXCLUDES(mutex_);

  const size_t maxThreads_;
  Common::PlainMutex mutex_;
  Common::CondVar wake_;   // notified when a job comes or the pool stops
  Common::CondVar ended_;  // notified when a thread ends
  std::map<std::string, std::deque<std::function<void()>>> queued_
      GUARDED_BY(mutex_);                             // by peer address
  std::deque<std::string> turns_ GUARDED_BY(mutex_);  // the addresses with queued jobs, next first
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  size_t idle_ GUARDED_BY(mutex_) = 0;
  size_t running_ GUARDED_BY(mutex_) = 0;
  size_t live_ GUARDED_BY(mutex_) = 0;  // threads that have not ended
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace Parvel::Server
