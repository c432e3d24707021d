#pragma once
// File-system helpers shared by the core and the desktop program.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrune::core {

// A folder: its metadata can be read with links followed and it is a directory.
// A symbolic link to a folder counts as a folder; a path that cannot be examined does not.
bool is_folder(const std::filesystem::path& path);

// A regular file: its metadata can be read with links followed and it is no directory.
// A symbolic link to a file counts; a dangling link or an unreadable path does not.
bool is_file(const std::filesystem::path& path);

// Creates the folder and all its missing parents. An existing folder (or a link to one) is
// fine; an empty path does nothing. A file in the way is an error.
std::error_code create_folders(const std::filesystem::path& path);

// Reads the whole file into `out`.
std::error_code read_file(const std::filesystem::path& path, std::string& out);
// The same for a file that must not exceed `max_bytes`: a larger one is refused with
// std::errc::file_too_large, before anything is read when its size is known up front.
std::error_code read_file(const std::filesystem::path& path, std::string& out, std::size_t max_bytes);

// A fresh, unused file name in the same folder as `target`, for writing before a rename.
// The name is hidden (starts with ".") and keeps the target's extension.
std::filesystem::path temp_path_beside(const std::filesystem::path& target);

// Writes `data` to a temporary file beside `target`, flushes it to disk and renames it over
// `target`. On any failure the temporary file is removed and `target` is left as it was.
// Creates no folders.
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view data);

// The system's text for an error code (e.g. "No such file or directory").
std::string error_text(const std::error_code& ec);

}  // namespace kestrune::core
