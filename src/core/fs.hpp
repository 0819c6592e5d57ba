// File-system helpers: lexical path cleaning, well-known directories, whole-file
// reads, and errno texts in the usual "op path: reason" form.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.hpp"

namespace core {

// Lexical cleaning: collapses separators, removes "." and resolves ".." ("" becomes ".").
std::string cleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
bool isAbsPath(std::string_view path);
// Absolute form of `path` against the working directory, cleaned.
std::string absPath(std::string_view path);
std::string baseName(std::string_view path);
std::string dirName(std::string_view path);

// $HOME, or the password database entry; empty when neither is known.
std::string homeDir();
// The running executable's absolute path, empty when it cannot be determined.
std::string executablePath();

// "op path: reason" for an errno value, reason in lower case as the OS reports it.
Error sysError(std::string_view op, std::string_view path, int err);

Status makeDirs(const std::string& path, mode_t mode = 0755);

// Files holding interviews (the database, recordings, logs, archives) are readable
// by their owner only, whatever the umask.
inline constexpr mode_t kPrivateFileMode = 0600;
// open(2) of `path` with O_CREAT added; the file is then 0600 even when it already
// existed with a wider mode. Returns the descriptor (O_CLOEXEC).
Result<int> openPrivateFile(const std::string& path, int flags);
// Makes `path` a 0600 file, creating it empty when missing, for a program that
// writes it afterwards (ffmpeg, SQLite): an existing file keeps its mode when
// they open and truncate it.
Status preparePrivateFile(const std::string& path);
Result<std::string> readFile(const std::string& path);
bool fileExists(const std::string& path);

}  // namespace core
