// The diagnostics archive for support: manifest, README, the readable bundle,
// the raw logs and a consistent snapshot of the database, in one zip file.
#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"

namespace logging {

// Fills `target` (a path in a private temporary folder) with a consistent copy of the database.
using DatabaseBackup = std::function<core::Status(const std::string& target)>;

// What a backup returns when there is no database yet: the archive then has no snapshot.
const core::Error& ErrNoDatabaseToCopy();

// Writes the archive to `archivePath`. It is built under a temporary name in the same
// folder and renamed when complete, so a failure leaves whatever was there before.
// A blank `dbPath` leaves the snapshot out; otherwise `backup` is required.
core::Status WriteDiagnosticsZip(const std::string& archivePath, const std::string& dbPath,
                                 const DatabaseBackup& backup);

}  // namespace logging
