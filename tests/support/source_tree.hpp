// Files of the checkout the tests were configured from (scripts, the dev cloud),
// found through the build's configuration so a build folder anywhere works.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// The absolute path of `relative` inside the source tree.
std::string sourceFile(std::string_view relative);

}  // namespace testsupport
