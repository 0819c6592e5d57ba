// Error texts on their way to the user. Most are shown as the operation wrote them;
// a transport failure of the cloud client ("call Velmora: dial tcp ...: connection
// refused") becomes one plain sentence naming the service's address instead, and
// the technical text is left to the log.
#pragma once

#include <string>
#include <string_view>

namespace app {

// The text shown for `technical`, the error text of an operation.
std::string userErrorText(std::string_view technical);

}  // namespace app
