/*
 * Builds and walks a chain of shared, constant nodes, where a wrapping error points at the node of
 * its cause.
 */
#include "core/error.hpp"

namespace core {

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), nullptr, nullptr, nullptr})) {}

Error Error::wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error(std::make_shared<Node>(Node{std::move(text), cause.node_, nullptr, nullptr}));
}

bool Error::is(const Error& target) const {
  // Compares node addresses, not texts: copies of one Error match, but two errors built separately
  // from the same message do not.
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

}  // namespace core
