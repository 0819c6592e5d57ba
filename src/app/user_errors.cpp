/*
 * Replaces text that velmora classifies as a transport failure and copies any other through;
 * without an active endpoint the address is empty.
 */
#include "app/user_errors.hpp"

#include "velmora/endpoint.hpp"
#include "velmora/errors.hpp"

namespace app {

std::string userErrorText(std::string_view technical) {
  if (!velmora::IsTransportFailureText(technical)) return std::string(technical);
  auto endpoint = velmora::ActiveEndpoint();
  return velmora::UnreachableMessage(endpoint ? endpoint->BaseURL : "");
}

}  // namespace app
