// Fuzz target of the client's frame reader: arbitrary bytes from a service, read by a real
// connection with three calls and a version query waiting. Whatever arrives, the reader must end
// without a crash, each call must end exactly once, and nothing may read past the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/common/error.h"
#include "platform/parvel/client_connection.h"
#include "platform/parvel/frame.h"
#include "platform/parvel/stream.h"

namespace {

// The input as the service's side of the stream; what the client writes is dropped.
class InputStream : public Parvel::Stream {
 public:
  InputStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool ReadExactly(void* buffer, size_t size) override {
    if (size > size_ - offset_) return false;
    std::memcpy(buffer, data_ + offset_, size);
    offset_ += size;
    return true;
  }
  bool WriteAll(const void*, size_t) override { return true; }
  void Shutdown() override {}
  void SetReadTimeout(uint32_t) override {}

 private:
  const uint8_t* const data_;
  const size_t size_;
  size_t offset_ = 0;
};

class Call : public Parvel::CallBody {
 public:
  explicit Call(std::string* reply) : reply_(reply) {}
  uint32_t GetComponentId() const override { return 271; }
  uint32_t GetMethodNumber() const override { return 1; }
  Common::Error Encode(std::string& bytes) override {
    bytes = "call";
    return Common::Error();
  }
  Common::Error Decode(const uint8_t* data, size_t size) override {
    reply_->assign(reinterpret_cast<const char*>(data), size);
    return Common::Error();
  }

 private:
  std::string* const reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A small cap, so that the oversize path is reachable from small inputs.
  auto core =
      std::make_shared<Parvel::ConnectionCore>(std::make_unique<InputStream>(data, size), 4096);
  std::string replies[3];
  std::unique_ptr<Binding::PendingCall> calls[3];
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<Parvel::CallBody> body = std::make_unique<Call>(&replies[i]);
    Binding::PendingCall* call = nullptr;
    if (core->Execute(body, &call).GetCode() != 0 || !call) std::abort();
    calls[i].reset(call);
  }
  uint32_t version = 0;
  Common::Error versionResult;
  std::thread query([&] { versionResult = core->GetComponentVersion(271, &version, nullptr); });
  // Call ids 1 to 3 went to the calls and 4 to the query; let the query's frame go out first.
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::yield();
  }
  core->ReadLoop();
  query.join();
  for (auto& call : calls) {
    // The reader has ended: every call is claimed, so Wait returns at once.
    call->Wait(0);
  }
  return 0;
}
