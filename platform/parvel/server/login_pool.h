// The service's key derivations: logins are checked on a few threads of their own, so that a
// burst of logins never stalls accepting or the calls of clients that have logged in, and peers of
// one address take turns with the others instead of queuing ahead of them.
//
//   Parvel::Server::LoginPool pool(4);
//   pool.Post("192.0.2.7", [peer] { peer->CheckLogin(); });
//   pool.Stop();  // drops what has not started and ends the threads
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  bool Post(const std::string& address, std::function<void()> job);
  // Drops the jobs that have not started and lets the threads end after their current job. Any
  // thread; does not wait.
  void Stop();
  // Waits until every thread has ended, at most until `deadline`; true when they have. After Stop.
  bool WaitEnded(std::chrono::steady_clock::time_point deadline);
  // The logins queued or running now. Any thread.
  size_t Pending();

 private:
  void Work();

  const size_t maxThreads_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::map<std::string, std::deque<std::function<void()>>> queued_;  // by peer address
  std::deque<std::string> turns_;  // the addresses with queued jobs, next first
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t running_ = 0;
  size_t live_ = 0;  // threads that have not ended
  bool stopping_ = false;
};

}  // namespace Parvel::Server
