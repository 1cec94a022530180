// The Report flow of the tool.
#include "enterprise/common/dml/tools/tarnwick/dml.h"

#include <iostream>

#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "core/file/unix/file_name.h"
#include "enterprise/common/dml/entry_point.h"
#include "enterprise/common/dml/synchronous_data_store.h"
#include "enterprise/common/dml/tools/tarnwick/exit_code.h"
#include "enterprise/common/dml/tools/tarnwick/object_listing.h"
#include "enterprise/common/por/in_memory_unit_factory.h"

namespace Tarnwick {
namespace {

constexpr char kSource[] = "enterprise/common/dml/tools/tarnwick/dml";

}  // namespace

std::u16string StoreConnectionString(const std::string& host) {
  std::u16string connection = FromFileName(host.c_str());
  // The mapping fails only without a converter; UTF-8 is the next best reading then.
  if (connection.empty()) connection = Common::Utf8ToUtf16(host);
  return connection;
}

void Report(Dml::PostOffice& postOffice, const Dml::ViewSpec& query) {
  const auto factory = Por::Construction::CreateInMemoryUnitFactory();
  Dml::SynchronousDataStore store(&postOffice, factory.get());
  ReportReader reader;
  const Core::EntryPoint entry(Common::MakeLineTag(kSource, "Report", 155));
  try {
    store.Report(entry, query, reader);
    std::cout.flush();  // the report's last blocks must not wait for the next text
  } catch (const Common::Error& error) {
    std::cout.flush();
    Common::Error failure(ERROR_REPORT, "Report from data source has failed.",
                          Common::MakeLineTag(kSource, "Report", 159));
    failure.SetCause(error);
    throw failure;
  }
}

}  // namespace Tarnwick
