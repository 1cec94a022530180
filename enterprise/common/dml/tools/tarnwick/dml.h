// The flows that the tool runs once it holds a post office and a query.
#pragma once

#include <string>

#include "enterprise/common/dml/post_office.h"
#include "enterprise/common/dml/view_spec.h"

namespace Tarnwick {

// The connection string of the store that the host word of the selector DB names: the word's
// bytes mapped to UTF-16 by the file layer's reversible file-name mapping, so that the core hands
// SQLite the very same bytes even when they are not UTF-8. Any thread.
std::u16string StoreConnectionString(const std::string& host);

// Prints every object that matches `query` once, in the listing format, as the post office
// delivers them (on the delivering thread), and returns when the report has completed. A failed
// report raises ERROR_REPORT with the report's error as cause; objects printed before it stay
// printed. Main thread; the post office and the query are borrowed.
void Report(Dml::PostOffice& postOffice, const Dml::ViewSpec& query);

}  // namespace Tarnwick
