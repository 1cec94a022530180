// Visitors that do nothing, and adaptors that forward every Visit to a plain implementation class
// with one (possibly template) Visit overload per kind.
#pragma once

#include "enterprise/common/por/construction.h"

namespace Por {

namespace View {

// A reader whose every Visit does nothing; derive and override the kinds of interest.
class NullVisitor : public UnitReader {
 public:
  // The base declares a separate overload for each kind, so a class that overrides just one hides
  // the others by name. Derived classes therefore add a using declaration for Visit, as
  // UnitPropertyEnumerator in utils.cpp does.
  void Visit(const NilValue&) override {}
  void Visit(const ScalarValue<bool>&) override {}
  // Unsigned and signed char are separate kinds here, as are the other signed and unsigned pairs;
  // overriding one of them leaves its partner ignored.
  void Visit(const ScalarValue<unsigned char>&) override {}
  void Visit(const ScalarValue<signed char>&) override {}
  void Visit(const ScalarValue<unsigned short>&) override {}
  void Visit(const ScalarValue<short>&) override {}
  void Visit(const ScalarValue<unsigned int>&) override {}
  void Visit(const ScalarValue<int>&) override {}
  void Visit(const ScalarValue<unsigned long long>&) override {}
  void Visit(const ScalarValue<long long>&) override {}
  void Visit(const ScalarValue<double>&) override {}
  void Visit(const ComplexValue<BlobValue>&) override {}
  void Visit(const ComplexValue<GuidValue>&) override {}
  void Visit(const ComplexValue<StringValue>&) override {}
  void Visit(const ComplexValue<Common::Error>&) override {}
  // The empty body also means that the elements are not walked. A derived reader that wants nested
  // units overrides this and iterates over them itself.
  void Visit(const ArrayValue&) override {}
  void Visit(const CompositeValue&) override {}
};

namespace Detail {

// Forwards each Visit to `impl.Visit(value)`. Borrows the implementation object, which must
// outlive the adaptor.
template <class Impl>
class UnitVisitorAdaptor : public UnitReader {
 public:
  // Takes a non-const reference, so a temporary implementation object does not bind to it, and
  // Impl::Visit may change its own state, for example to collect a result.
  explicit UnitVisitorAdaptor(Impl& impl) : impl_(impl) {}
  // The virtual call has already picked the kind, so this inner call is an ordinary overload
  // choice made at compile time. Impl needs no virtual functions and no common base class.
  void Visit(const NilValue& v) override { impl_.Visit(v); }
  // One template in Impl over ScalarValue<T> can serve the ten scalar overrides from here to
  // double; T is deduced from the static type of the argument. A non-template overload for one
  // kind wins over an equally good template.
  void Visit(const ScalarValue<bool>& v) override { impl_.Visit(v); }
  void Visit(const ScalarValue<unsigned char>& v) override { impl_.Visit(v); }
  void Visit(const ScalarValue<signed char>& v) override { impl_.Visit(v); }
  void Visit(const ScalarValue<unsigned short>& v) override { impl_.Visit(v); }
  void Visit(const ScalarValue<short>& v) override { impl_.Visit(v); }
  void Visit(const ScalarValue<unsigned int>& v) override { impl_.Visit(v); }
  void Visit(const ScalarValue<int>& v) override { impl_.Visit(v); }
  void Visit(const ScalarValue<unsigned long long>& v) override { impl_.Visit(v); }
  void Visit(const ScalarValue<long long>& v) override { impl_.Visit(v); }
  void Visit(const ScalarValue<double>& v) override { impl_.Visit(v); }
  // The value arrives as const, so an Impl overload that takes a non-const reference is not a
  // candidate here.
  void Visit(const ComplexValue<BlobValue>& v) override { impl_.Visit(v); }
  void Visit(const ComplexValue<GuidValue>& v) override { impl_.Visit(v); }
  void Visit(const ComplexValue<StringValue>& v) override { impl_.Visit(v); }
  void Visit(const ComplexValue<Common::Error>& v) override { impl_.Visit(v); }
  // Containers are handed over whole, without their elements. Walking them is left to Impl.
  void Visit(const ArrayValue& v) override { impl_.Visit(v); }
  void Visit(const CompositeValue& v) override { impl_.Visit(v); }

 private:
  // A reference and not a copy, so whatever Impl gathers during the visit can be read from the
  // caller's own object afterwards.
  Impl& impl_;
};

}  // namespace Detail
}  // namespace View

namespace Modification::Detail {

// The changing twin of View::Detail::UnitVisitorAdaptor.
template <class Impl>
class UnitVisitorAdaptor : public UnitWriter {
 public:
  // Stores just the reference, so the adaptor can be a short-lived local around each Accept call.
  explicit UnitVisitorAdaptor(Impl& impl) : impl_(impl) {}
  // The value is passed as non-const, so Impl can change it in place. An Impl overload taking a
  // const reference is still accepted, which lets one class read some kinds and change others.
  void Visit(NilValue& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<bool>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<unsigned char>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<signed char>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<unsigned short>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<short>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<unsigned int>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<int>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<unsigned long long>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<long long>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<double>& v) override { impl_.Visit(v); }
  void Visit(ComplexValue<BlobValue>& v) override { impl_.Visit(v); }
  void Visit(ComplexValue<GuidValue>& v) override { impl_.Visit(v); }
  void Visit(ComplexValue<StringValue>& v) override { impl_.Visit(v); }
  void Visit(ComplexValue<Common::Error>& v) override { impl_.Visit(v); }
  // Impl must have a viable overload for each kind listed, containers included, because creating
  // an adaptor needs its virtual functions instantiated. A missing one shows up as a compile error
  // on the forwarding line.
  void Visit(ArrayValue& v) override { impl_.Visit(v); }
  void Visit(CompositeValue& v) override { impl_.Visit(v); }

 private:
  Impl& impl_;
};

}  // namespace Modification::Detail

namespace Construction {

// A builder whose every Visit does nothing; derive and override the kinds of interest.
class NullVisitor : public UnitBuilder {
 public:
  // Ignoring a kind leaves the visited value as it was. Overrides in derived classes have to use
  // exactly this non-const parameter type, or they become new overloads that the dispatch does not
  // reach.
  void Visit(NilValue&) override {}
  void Visit(ScalarValue<bool>&) override {}
  void Visit(ScalarValue<unsigned char>&) override {}
  void Visit(ScalarValue<signed char>&) override {}
  void Visit(ScalarValue<unsigned short>&) override {}
  void Visit(ScalarValue<short>&) override {}
  void Visit(ScalarValue<unsigned int>&) override {}
  void Visit(ScalarValue<int>&) override {}
  void Visit(ScalarValue<unsigned long long>&) override {}
  void Visit(ScalarValue<long long>&) override {}
  void Visit(ScalarValue<double>&) override {}
  void Visit(ComplexValue<BlobValue>&) override {}
  void Visit(ComplexValue<GuidValue>&) override {}
  void Visit(ComplexValue<StringValue>&) override {}
  void Visit(ComplexValue<Common::Error>&) override {}
  // Adds nothing to the array and does not look at its elements.
  void Visit(ArrayValue&) override {}
  void Visit(CompositeValue&) override {}
};

namespace Detail {

// The building twin of View::Detail::UnitVisitorAdaptor.
template <class Impl>
class UnitVisitorAdaptor : public UnitBuilder {
 public:
  // Explicit, so an implementation object is not silently turned into a builder where one is
  // expected.
  explicit UnitVisitorAdaptor(Impl& impl) : impl_(impl) {}
  // Any value returned by Impl::Visit is dropped, as the virtual function returns void; results
  // have to be kept in the Impl object.
  void Visit(NilValue& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<bool>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<unsigned char>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<signed char>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<unsigned short>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<short>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<unsigned int>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<int>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<unsigned long long>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<long long>& v) override { impl_.Visit(v); }
  void Visit(ScalarValue<double>& v) override { impl_.Visit(v); }
  void Visit(ComplexValue<BlobValue>& v) override { impl_.Visit(v); }
  void Visit(ComplexValue<GuidValue>& v) override { impl_.Visit(v); }
  void Visit(ComplexValue<StringValue>& v) override { impl_.Visit(v); }
  void Visit(ComplexValue<Common::Error>& v) override { impl_.Visit(v); }
  // Impl receives the array interface itself, so it can append elements as well as read them, as
  // the Elements visitor in the threads test does.
  void Visit(ArrayValue& v) override { impl_.Visit(v); }
  void Visit(CompositeValue& v) override { impl_.Visit(v); }

 private:
  Impl& impl_;
};

}  // namespace Detail
}  // namespace Construction

}  // namespace Por
