// The in-memory values of the kinds without elements: Nil, the scalars, and Blob, Guid, String
// and Error, each held by value.
#pragma once

#include "enterprise/common/por/construction.h"

namespace Por {

class NilValueHolder : public Construction::NilValue {};

template <class T>
class ScalarValueHolder : public Construction::ScalarValue<T> {
 public:
  explicit ScalarValueHolder(T value) : value_(value) {}
  T Get() const override { return value_; }
  void Set(T value) override { value_ = value; }

 private:
  T value_;
};

// Holds a copy; an Error value shares the record chain it was given (the factory decides which
// chain a new unit starts with).
template <class T>
class ComplexValueHolder : public Construction::ComplexValue<T> {
 public:
  explicit ComplexValueHolder(const T& value) : value_(value) {}
  const T& Get() const override { return value_; }
  void Set(const T& value) override { value_ = value; }

 private:
  T value_;
};

}  // namespace Por
