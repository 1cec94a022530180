// The in-process post office over the DML core library.
#include "enterprise/common/dml/scoped_post_office.h"

#include <dlfcn.h>

#include <string>

#include "core/common/catalogue.h"
#include "core/common/line_tag.h"
#include "core/common/plain_mutex.h"
#include "core/common/trace.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/check_not_null.h"
#include "enterprise/common/dml/dml_errors.h"
#include "enterprise/common/por/in_memory_unit_factory.h"

namespace Dml {
namespace {

constexpr char kSource[] = "enterprise/common/dml/scoped_post_office";

[[noreturn]] void ThrowNotLoaded(const char* reason, uint32_t line) {
  const char16_t* text = Common::LookupMessage(Common::Msg::DmlCoreLibraryNotLoaded);
  throw Common::Error(ERROR_CORE_LIBRARY_NOT_LOADED,
                      Common::FormatTwoArguments(text, Common::Utf8ToUtf16(kCoreLibraryName),
                                                 Common::Utf8ToUtf16(reason ? reason : "")),
                      Common::MakeLineTag(kSource, "LoadCoreLibrary", line));
}

// The directory of the library that holds this code, with its final "/"; empty when unknown.
std::string LibraryDirectory() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&LoadCoreLibrary), &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::unique_ptr<CoreObject> NullStoreCustomizer::Customize(std::unique_ptr<CoreObject> object) {
  return object;
}

std::unique_ptr<DbConnectionString> NullStoreCustomizer::ResolveConnectionString() {
  return std::make_unique<ResolvedConnectionString>(connection_);
}

const CoreLibrary& LoadCoreLibrary() {
  static Common::PlainMutex mutex;
  static CoreLibrary library GUARDED_BY(mutex);
  Common::PlainLock lock(mutex);
  if (library.create != nullptr) return library;
  // Never closed: the core's objects and jobs run code of the library until the process ends.
  void* handle = dlopen(kCoreLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const std::string reason = dlerror();
    // The platform libraries lie beside this one; an interposed dlopen (as under the address
    // sanitizer) does not search this library's run path.
    const std::string beside = LibraryDirectory() + kCoreLibraryName;
    if (!beside.empty() && beside[0] == '/') handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) ThrowNotLoaded(reason.c_str(), __LINE__);
  }
  auto create = reinterpret_cast<DmlCreateFunction>(dlsym(handle, "DML_Create"));
  auto release = reinterpret_cast<DmlDeleteFunction>(dlsym(handle, "DML_Delete"));
  if (create == nullptr || release == nullptr) ThrowNotLoaded(dlerror(), __LINE__);
  library.release = release;
  library.create = create;
  return library;
}

ScopedCoreDispatcherImpl::ScopedCoreDispatcherImpl(std::unique_ptr<StoreCustomizer> customizer,
                                                   const CoreLibrary& library)
    : customizer_(std::move(customizer)), library_(&library) {}

ScopedCoreDispatcherImpl::~ScopedCoreDispatcherImpl() {
  // Only a core that DML_Create made goes back to DML_Delete.
  if (core_ != nullptr) {
    Common::Error error = Common::NoError;
    library_->release(&core_, error);
    if (error.GetCode() != Common::NoError.GetCode()) {
      Common::Trace(Common::TraceErrorLevel, error);  // a destructor cannot report it further
    }
  }
  customizer_.reset();
}

void ScopedCoreDispatcherImpl::Create(const std::u16string& connection,
                                      const Por::Construction::UnitFactory& factory) {
  Common::Error error = Common::NoError;
  CoreDispatcher* core = nullptr;
  library_->create(connection, *customizer_, factory, &core, error);
  if (error.GetCode() != 0) throw error;
  if (core == nullptr) {
    throw MakeMissingArgumentError(u"CoreDispatcher",
                                   Common::MakeLineTag(kSource, "Create", __LINE__));
  }
  core_ = core;
}

ScopedPostOffice::ScopedPostOffice(std::unique_ptr<Por::Construction::InMemoryUnitFactory> factory,
                                   std::unique_ptr<StoreCustomizer> customizer,
                                   const CoreLibrary& library)
    : factory_(std::move(factory)), dispatcher_(std::move(customizer), library) {}

ScopedPostOffice::~ScopedPostOffice() {
  // The members' order already gives post office, core, customizer, factory; spelled out for
  // the post office, which must be gone before DML_Delete.
  postOffice_.reset();
}

std::shared_ptr<Async::Job> ScopedPostOffice::Subscribe(const Core::EntryPoint& entry,
                                                        const ViewSpec& query,
                                                        const std::shared_ptr<ReportReader>& reader,
                                                        std::unique_ptr<Subscription>& subscription,
                                                        Async::ActionHandler& handler) {
  return postOffice_->Subscribe(entry, query, reader, subscription, handler);
}

std::shared_ptr<Async::Job> ScopedPostOffice::Report(const Core::EntryPoint& entry,
                                                     const ViewSpec& query,
                                                     const std::shared_ptr<ReportReader>& reader,
                                                     Async::ActionHandler& handler) {
  return postOffice_->Report(entry, query, reader, handler);
}

std::unique_ptr<PostOffice> CreateScopedPostOffice(const std::u16string& connection) {
  return CreateScopedPostOffice(connection, LoadCoreLibrary());
}

std::unique_ptr<PostOffice> CreateScopedPostOffice(const std::u16string& connection,
                                                   const CoreLibrary& library) {
  auto office = std::make_unique<ScopedPostOffice>(
      Por::Construction::CreateInMemoryUnitFactory(),
      std::make_unique<NullStoreCustomizer>(connection), library);
  // On a throw from here on, destroying `office` releases whatever was made, in order.
  office->dispatcher_.Create(connection, *office->factory_);
  office->postOffice_ = office->dispatcher_.GetCore()->CreatePostOffice();
  if (!office->postOffice_) {
    throw MakeMissingArgumentError(
        u"PostOffice", Common::MakeLineTag(kSource, "CreateScopedPostOffice", __LINE__));
  }
  return office;
}

}  // namespace Dml
