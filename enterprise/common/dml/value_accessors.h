// The typed value accessors that the DML client reads keys and strings and writes numbers with.
#pragma once

#include "enterprise/common/por/unit_visitors.h"
#include "enterprise/common/por/value_access.h"

namespace Dml {

// Reads a Guid unit's value; any other kind raises the unit model's type mismatch.
using GuidGetter =
    Por::Util::Detail::UnitValueGetter<Por::GuidValue, Por::Util::Detail::ComplexValueTag,
                                       Por::Util::TypeMismatchHandlers::Throw<Por::GuidValue>>;
using GuidGetterAdaptor = Por::View::Detail::UnitVisitorAdaptor<GuidGetter>;

// Reads a String unit's value; any other kind raises the unit model's type mismatch.
using StringGetter =
    Por::Util::Detail::UnitValueGetter<Por::StringValue, Por::Util::Detail::ComplexValueTag,
                                       Por::Util::TypeMismatchHandlers::Throw<Por::StringValue>>;
using StringGetterAdaptor = Por::View::Detail::UnitVisitorAdaptor<StringGetter>;

// Stores an unsigned 32-bit number into a DWord unit; any other kind raises the structure
// mismatch.
using DWordSetter = Por::Util::Detail::ValueSetter<unsigned int>;
using DWordSetterAdaptor = Por::Modification::Detail::UnitVisitorAdaptor<DWordSetter>;

}  // namespace Dml

// One instance of each, in the dml library.
extern template class Por::View::Detail::UnitVisitorAdaptor<Dml::GuidGetter>;
extern template class Por::View::Detail::UnitVisitorAdaptor<Dml::StringGetter>;
extern template class Por::Modification::Detail::UnitVisitorAdaptor<Dml::DWordSetter>;
