// The in-process post office: a DML core made by the core library over a database connection
// string, wrapped so that destroying the post office releases the core.
#pragma once

#include <memory>
#include <string>

#include "enterprise/common/dml/dml_core.h"
#include "enterprise/common/dml/post_office.h"

namespace Por::Construction {
class InMemoryUnitFactory;
}

namespace Dml {

// Changes nothing: hands objects straight back and resolves to the connection string it was
// made with.
class NullStoreCustomizer : public StoreCustomizer {
 public:
  explicit NullStoreCustomizer(std::u16string connection) : connection_(std::move(connection)) {}
  std::unique_ptr<CoreObject> Customize(std::unique_ptr<CoreObject> object) override;
  std::unique_ptr<DbConnectionString> ResolveConnectionString() override;

 private:
  std::u16string connection_;
};

// A connection string held as it is.
class ResolvedConnectionString : public DbConnectionString {
 public:
  explicit ResolvedConnectionString(std::u16string connection)
      : connection_(std::move(connection)) {}
  std::u16string GetConnectionString() const override { return connection_; }

 private:
  std::u16string connection_;
};

// The two entry points of a core library.
struct CoreLibrary {
  DmlCreateFunction create = nullptr;
  DmlDeleteFunction release = nullptr;
};

// The core library of the process, loaded on first use and kept loaded (the core's objects run
// its code until the process ends). Throws ERROR_CORE_LIBRARY_NOT_LOADED when it cannot be loaded
// or lacks an entry point. Any thread.
const CoreLibrary& LoadCoreLibrary();

// Gives access to a core that it owns.
class ScopedCoreDispatcher : private Common::NonCopyable {
 public:
  virtual ~ScopedCoreDispatcher() = default;
  // The core; borrowed, null until it is made.
  virtual CoreDispatcher* GetCore() const = 0;
};

// Owns the customizer and the core made for it. Destroying it releases the core through the
// library's DML_Delete (a failure there is traced and dropped), then the customizer.
class ScopedCoreDispatcherImpl : public ScopedCoreDispatcher {
 public:
  ScopedCoreDispatcherImpl(std::unique_ptr<StoreCustomizer> customizer, const CoreLibrary& library);
  ~ScopedCoreDispatcherImpl() override;
  CoreDispatcher* GetCore() const override { return core_; }

  StoreCustomizer& Customizer() { return *customizer_; }
  // Calls DML_Create into this dispatcher. Throws the core's error unchanged, and the
  // missing-argument error when the core reports success without a core.
  void Create(const std::u16string& connection, const Por::Construction::UnitFactory& factory);

 private:
  std::unique_ptr<StoreCustomizer> customizer_;
  CoreDispatcher* core_ = nullptr;
  const CoreLibrary* library_;
};

// A post office over an in-process core. Subscribe and Report go unchanged to the core's post
// office. Destroying it deletes the core's post office, releases the core, the customizer and
// last the unit factory the core used. Reports may run on any thread; destroy it only once its
// jobs have completed.
class ScopedPostOffice : public PostOffice {
 public:
  ScopedPostOffice(std::unique_ptr<Por::Construction::InMemoryUnitFactory> factory,
                   std::unique_ptr<StoreCustomizer> customizer, const CoreLibrary& library);
  ~ScopedPostOffice() override;

  std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entry, const ViewSpec& query,
                                        const std::shared_ptr<ReportReader>& reader,
                                        std::unique_ptr<Subscription>& subscription,
                                        Async::ActionHandler& handler) override;
  std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entry, const ViewSpec& query,
                                     const std::shared_ptr<ReportReader>& reader,
                                     Async::ActionHandler& handler) override;

 private:
  friend std::unique_ptr<PostOffice> CreateScopedPostOffice(const std::u16string&,
                                                            const CoreLibrary&);

  // Declared in the order of construction; destroyed the other way round.
  std::unique_ptr<Por::Construction::InMemoryUnitFactory> factory_;
  ScopedCoreDispatcherImpl dispatcher_;
  std::unique_ptr<PostOffice> postOffice_;
};

// Opens the store named by `connection` through the process's core library (LoadCoreLibrary).
// Throws the core's error unchanged when the core cannot be made. Main thread.
std::unique_ptr<PostOffice> CreateScopedPostOffice(const std::u16string& connection);
// The same over the given entry points.
std::unique_ptr<PostOffice> CreateScopedPostOffice(const std::u16string& connection,
                                                   const CoreLibrary& library);

}  // namespace Dml
