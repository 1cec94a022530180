// Access to the asynchronous job service.
#include "enterprise/common/async/service.h"

namespace Async {

Service* GetService() {
  Service* service = nullptr;
  GetAsyncService(&service);  // a null result means: no service
  return service;
}

}  // namespace Async
