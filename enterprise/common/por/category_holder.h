// The serialization framework's marker base of the objects it can handle.
#pragma once

namespace Serialization {

// Empty; a class derives from it to be known to the serialization framework.
class CategoryHolder {};

}  // namespace Serialization
