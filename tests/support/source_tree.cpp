/*
 * Resolves paths against the source root compiled in as VELMORA_SOURCE_DIR.
 */
#include "source_tree.hpp"

#include "core/fs.hpp"

namespace testsupport {

std::string sourceFile(std::string_view relative) { return core::joinPath(VELMORA_SOURCE_DIR, relative); }

}  // namespace testsupport
