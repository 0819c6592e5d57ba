// Error values of the cloud client: the service's HTTP errors, the
// not-connected sentinel, transport failures, and the tests callers apply.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora {

// A failed HTTP exchange with the service; carried as the payload of an Error.
struct HTTPError {
  int StatusCode = 0;
  std::string Code;         // machine-readable code, may be empty
  std::string Description;
  // "velmora: <code>: <description>" or "velmora: HTTP <status>: <description>".
  std::string message() const;
  core::Error error() const { return core::Error::withPayload(message(), *this); }
};

// A failure of the network layer (no connection, DNS, time-out), as payload.
struct NetworkError {
  int curlCode = 0;
  bool timeout = false;
};

// "velmora: not connected — open Settings and connect your Velmora account first".
const core::Error& ErrNotConnected();

// The standard reason phrase of an HTTP status ("Not Found"), empty when unknown.
std::string statusText(int status);

// Builds the HTTPError of a non-2xx answer from (at most 64 KiB of) its body.
HTTPError decodeHTTPError(int status, std::string_view body);

// A 404 body from a server that does not know the API: a plain "404 page not
// found", "not found", or an HTML page.
bool LooksLikeUnavailablePage(std::string_view body);
// The service answered that the API path does not exist at all (a plain 404 page).
bool IsAPIUnavailable(const core::Error& err);
// The service could not be reached, or no account is connected.
bool IsOfflineError(const core::Error& err);
bool IsOfflineError(const core::Status& st);

// Whether an error text (possibly wrapped in operation names) reports a transport
// failure of the client: "call Velmora: <cause>".
bool IsTransportFailureText(std::string_view text);
// The sentence a user reads for a transport failure towards `baseURL`:
// "Can't reach Velmora at <host[:port]>. Check your connection and try again."
std::string UnreachableMessage(std::string_view baseURL);

}  // namespace velmora
