// The tool's road to a service: an IPC access point, local or through the binder, and the remote
// post office over it.
#pragma once

#include <memory>

#include "enterprise/common/dml/post_office.h"
#include "platform/parvel/ipc_client_api.h"

namespace Tarnwick {

class Arguments;

// A connection to the service that `arguments.service` names. The selector DML and the host
// "localhost" take a local connection (host, user and password unused); any other host is bound
// over TLS as `user` with `password`. A failure raises ERROR_CONNECTION ("Failed to create local
// connection with <service>", "Failed to bind to host." or "Failed to connect to <service>") with
// the IPC library's error as cause; the password shows in none of them. Main thread, with the IPC
// client library and, for remote hosts, security initialized.
std::unique_ptr<Binding::AccessPoint> CreateAccessPoint(const Arguments& arguments);

// The remote post office of the service over a new access point (which it shares). Errors of the
// DML client pass unchanged; no post office at all raises ERROR_REMOTE_POST_OFFICE. Main thread.
std::unique_ptr<Dml::PostOffice> CreateRemotePostOffice(const Arguments& arguments);

}  // namespace Tarnwick
