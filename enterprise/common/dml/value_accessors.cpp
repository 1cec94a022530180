// The one instance of each typed value accessor of the DML client.
#include "enterprise/common/dml/value_accessors.h"

template class Por::View::Detail::UnitVisitorAdaptor<Dml::GuidGetter>;
template class Por::View::Detail::UnitVisitorAdaptor<Dml::StringGetter>;
template class Por::Modification::Detail::UnitVisitorAdaptor<Dml::DWordSetter>;
