// Test support: the common part of the scripted view manager services that stand in for an access
// point in the client's tests (recording what is sent, reply packets, the service's own threads
// and its close). Each test adds its own scripting and pending calls.
#pragma once

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/plain_mutex.h"
#include "enterprise/common/ipc/request.h"
#include "enterprise/serialize/xml_serializer.h"

namespace Dml::Testing {

// A bound for every wait of a fake service.
inline constexpr std::chrono::seconds kServicePatience{20};

// The reply packet of the view manager's `method`: `result`, then what `results` writes.
inline std::string ReplyPacket(const std::string& method, const Common::Error& result,
                               const std::function<void(Serialization::Serializer&)>& results) {
  auto out = Serialization::XMLPacketSerializer::Create(2, 0);
  const std::string element = "reply_ViewManager_" + method;
  out->BeginTag(Serialization::Tag(element));
  out->Write(Serialization::Tag("result"), result);
  if (results) results(*out);
  out->EndTag(Serialization::Tag(element));
  Serialization::ByteVector bytes;
  out->Finish(bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Reads `reply` as the reply of `request`; the error that reading raised, if any.
inline Common::Error ReadReply(Binding::Request& request, const std::string& reply) {
  try {
    auto in = Serialization::XMLPacketDeserializer::Create(reply.data(), reply.size(),
                                                           request.GetInterfaceVersion());
    request.ReadReply(*in);
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

// The service side shared by the fakes. Any thread may call the public methods.
class FakeViewService : public Binding::AccessPoint {
 public:
  ~FakeViewService() override { Close(); }

  // Wakes every waiting call and joins the service's threads. A derived service calls it in its
  // own destructor, before the members its threads use are gone.
  void Close() EXCLUDES(mutex_) {
    {
      Common::PlainLock lock(mutex_);
      closing_ = true;
    }
    changed_.NotifyAll();
    std::vector<std::thread> threads;
    {
      Common::PlainLock lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) {
      // The last reference may go on a call's own thread, which touches nothing afterwards.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  // The request packets of `method` sent so far.
  std::vector<std::string> Sent(const std::string& method) {
    Common::PlainLock lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [name, packet] : sent_) {
      if (name == method) found.push_back(packet);
    }
    return found;
  }
  // The methods sent so far, in order.
  std::vector<std::string> Methods() {
    Common::PlainLock lock(mutex_);
    std::vector<std::string> methods;
    for (const auto& entry : sent_) methods.push_back(entry.first);
    return methods;
  }
  // The deadline that each request sent so far named (Binding::Request::GetDeadline), by method,
  // in order.
  std::vector<std::pair<std::string, uint32_t>> Deadlines() {
    Common::PlainLock lock(mutex_);
    return deadlines_;
  }
  // Waits (bounded) until `count` requests of `method` have been sent.
  bool AwaitSent(const std::string& method, size_t count) {
    Common::PlainLock lock(mutex_);
    return changed_.WaitFor(lock, kServicePatience, [&]() REQUIRES(mutex_) {
      size_t n = 0;
      for (const auto& entry : sent_) n += entry.first == method;
      return n >= count;
    });
  }

 protected:
  // Records the request packet of `request` under its method's name, which it returns (empty for
  // a method the view manager does not have).
  std::string Record(Binding::Request& request) {
    static const char* const kMethods[] = {
        "",          "OpenDynamicView", "OpenStaticView",   "AcquireUpdates", "CloseView",
        "Subscribe", "AddInterest",     "ReadSubscription", "RemoveInterest", "Unsubscribe"};
    const uint32_t number = request.GetMethodNumber();
    std::string method = number < std::size(kMethods) ? kMethods[number] : "";
    auto out = Serialization::XMLPacketSerializer::Create(2, 0);
    request.WriteRequest(*out);
    Serialization::ByteVector bytes;
    out->Finish(bytes);
    {
      Common::PlainLock lock(mutex_);
      sent_.emplace_back(method, std::string(bytes.begin(), bytes.end()));
      deadlines_.emplace_back(method, request.GetDeadline());
    }
    changed_.NotifyAll();
    return method;
  }

  // Runs `work` on a thread of the service; Close joins it.
  void Spawn(std::function<void()> work) {
    Common::PlainLock lock(mutex_);
    threads_.emplace_back(std::move(work));
  }

  // Guards the members below and the scripting state of derived services.
  Common::PlainMutex mutex_;
  Common::CondVar changed_;  // notified on every change of what mutex_ guards
  // Method name, request packet.
  std::vector<std::pair<std::string, std::string>> sent_ GUARDED_BY(mutex_);
  // Method name, its deadline.
  std::vector<std::pair<std::string, uint32_t>> deadlines_ GUARDED_BY(mutex_);
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
};

}  // namespace Dml::Testing
