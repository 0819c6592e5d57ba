// Test-only: returns logging to its state before Init so a test can set it up again.
#pragma once

namespace logging {
void resetForTesting();
}
