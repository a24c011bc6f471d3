#pragma once

#include "platform/HttpSession.h"

#include <memory>

namespace zv::gtk {

// An HTTPS client on libsoup 3. Every session is ephemeral: no cookie jar, no cache, no stored
// credentials. Each request has a hard deadline of min(request.timeout, configuration.timeout)
// seconds from send(); when it passes, the request is cancelled and completes with
// Error::kTimedOut. Redirects are returned unfollowed unless the request asks otherwise.
// Completions run exactly once, on the GLib default main context, never inside send().
// Destroying the session cancels whatever is still in flight; those completions still run, with a
// cancelled error. When `trustedCertificates` names a PEM file, exactly those authorities are
// trusted instead of the system store; a file that cannot be read fails every request.
std::shared_ptr<platform::HttpSession> makeGtkHttpSession(const platform::HttpConfiguration& configuration);

} // namespace zv::gtk
