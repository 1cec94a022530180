// The flows that the tool runs once it holds a post office and a query.
#pragma once

#include <istream>
#include <string>

#include "enterprise/common/dml/post_office.h"
#include "xidl/view_spec.h"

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

// Opens a subscription of `query`, prints the objects that match now as created blocks and then
// every created, updated and deleted object as the subscription delivers it (on the delivering
// thread), until a character or the end arrives on `input`; nothing else of the input is read.
// Standard output is flushed as each Read completes, so a delivery's blocks never wait there.
// A subscription that cannot be opened raises ERROR_SUBSCRIBE_WITHOUT_REPORT; a read that fails
// ends the reading at once, and after the character ERROR_SUBSCRIPTION_END is raised with the
// failure as cause. A cancel anywhere in that failure's chain is the normal end. Main thread;
// the post office and the query are borrowed.
void Listen(Dml::PostOffice& postOffice, const Dml::ViewSpec& query, std::istream& input);

}  // namespace Tarnwick
