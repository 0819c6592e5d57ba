/*
 * Holds the closed-queue error as one shared object, built on first use.
 */
#include "core/bounded_queue.hpp"

namespace core {

const Error& ErrQueueClosed() {
  static const Error e = Error::sentinel("queue closed");
  return e;
}

}  // namespace core
