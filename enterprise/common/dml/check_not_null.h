// The check that an object the DML client needs is present.
#pragma once

#include <string>

#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "enterprise/common/dml/post_office.h"

namespace Dml {

// ERROR_MISSING_ARGUMENT with the catalogue text "DML: Unproper use. Missing {0}." filled with
// `name`, tagged with the caller's `where`. Never throws. Any thread.
Common::Error MakeMissingArgumentError(const std::u16string& name, const Common::LineTag& where);

// `postOffice` when it is set; a null one throws the missing-argument error for "PostOffice"
// with the caller's tag. Any thread.
PostOffice* CheckNotNull(PostOffice* const& postOffice, const Common::LineTag& where);

}  // namespace Dml
