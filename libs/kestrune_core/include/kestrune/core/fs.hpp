#pragma once
// File-system helpers shared by the core and the desktop program.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrune/base/result.hpp"

namespace kestrune::core {

// What a file-system step gives: its value or the system's error code, which callers compare
// (std::errc::file_too_large, not_a_regular_file()) and turn into their own texts.
template <class T>
using FsResult = base::Result<T, std::error_code>;

// A folder: its metadata can be read with links followed and it is a directory.
// A symbolic link to a folder counts as a folder; a path that cannot be examined does not.
bool is_folder(const std::filesystem::path& path);

// A regular file: its metadata can be read with links followed and it is no directory.
// A symbolic link to a file counts; a dangling link or an unreadable path does not.
bool is_file(const std::filesystem::path& path);

// What a path names, links followed.
enum class PathKind { Absent, Folder, File, Other };

// The kind of what `path` names, links followed (a dangling link is Absent). Only "no such file or
// directory" and "not a directory" mean Absent; any other failure to read the metadata (EIO,
// EACCES, ELOOP, ENAMETOOLONG, ...) is that error. For the steps that would write when they took
// an unreadable path for a missing one; the tests above stay for the steps that write nothing.
FsResult<PathKind> path_kind(const std::filesystem::path& path);

// Creates the folder and all its missing parents. An existing folder (or a link to one) is
// fine; an empty path does nothing. A file in the way is an error.
FsResult<void> create_folders(const std::filesystem::path& path);

// An AppleDouble companion, which macOS writes as "._NAME" beside each file it copies to a
// FAT/exFAT stick or a network share: a regular file whose name begins with "._" and whose first
// four bytes are 00 05 16 07. Only such names are opened; a file that cannot be read is none.
bool is_apple_double(const std::filesystem::path& path);

// The error of a path that exists but is neither a regular file nor a folder (a FIFO, a device, a
// socket): nothing reads from it or is renamed over it. Its text is "不是普通文件".
std::error_code not_a_regular_file();

// The whole file's bytes. A FIFO, device or socket is refused with not_a_regular_file() before
// anything could block on it.
FsResult<std::string> read_file(const std::filesystem::path& path);
// The same for a file that must not exceed `max_bytes`: a larger one is refused with
// std::errc::file_too_large, before anything is read when its size is known up front.
FsResult<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Where a save to `target` writes: what a symbolic link at `target` points to (weakly_canonical:
// a dangling link is the link itself), the path itself otherwise, also when nothing is there.
// Any other failure to read the link's own metadata or to resolve it is that error, so that a
// link is never taken for a plain file and replaced by one.
FsResult<std::filesystem::path> save_target_of(const std::filesystem::path& target);

// Whether a save may rename a new file over `target` (links already followed): nothing for a
// missing path or a regular file, std::errc::is_a_directory for a folder, not_a_regular_file()
// for a FIFO, device or socket, the system's error when its metadata cannot be read.
FsResult<void> check_replaceable(const std::filesystem::path& target);

// A fresh, unused file name in the same folder as `target`, for writing before a rename:
// "." NAME "." PID "-" COUNTER "-" HEX ".tmp" EXT, where EXT is the target's extension and HEX ten
// lower-case hex digits that this process keeps. NAME is the target's file name, or, where the
// whole name (with a scratch folder's ".d") would not fit the folder's name limit, its first
// bytes cut at a character, "~" and a hash of the whole name.
std::filesystem::path temp_path_beside(const std::filesystem::path& target);

// The scratch folder that belongs to a temporary file: its name plus ".d".
std::filesystem::path scratch_folder_of(const std::filesystem::path& temp);

// True when `name` is a temporary file name that temp_path_beside gives for `target` (in any
// process); sets `pid` to the process that made it.
bool is_our_temp_name(std::string_view name, const std::filesystem::path& target, long& pid);

// Removes, in the folder of `target`, the temporary files that temp_path_beside made for this
// same target and their scratch folders, where the process that made them no longer runs.
// Nothing else is touched.
void remove_stale_temps(const std::filesystem::path& target);

// A save writes a new file under a temporary name beside its target and renames it over the
// target only once the file is whole. Every save of the core goes through these two steps:
//
//   auto target = begin_save(target_in);          // where to write, or why not
//   if (!target) return target.error();
//   fs::path temp = temp_path_beside(*target);
//   ... write temp; on a failure here, unlink temp ...
//   return commit_temp(temp, *target);            // removes temp on its own failures
//
// begin_save: the file a save to `target` replaces (save_target_of, whose error it gives), refused
// as check_replaceable says when that is no regular file, once the stale temporaries of the same
// target are removed (remove_stale_temps).
FsResult<std::filesystem::path> begin_save(const std::filesystem::path& target);

// commit_temp: `temp`, the whole new file beside `target` (as begin_save gave it), is flushed to
// disk, checked against `target` again (a FIFO, device or socket may have been put there
// meanwhile), given the mode of the regular file it replaces and renamed over it; an old file
// whose mode cannot be read fails the save. On any failure `temp` is removed and `target` keeps
// its content; the error is the system's, or check_replaceable's.
FsResult<void> commit_temp(const std::filesystem::path& temp, const std::filesystem::path& target);

// Writes `data` to a temporary file beside `target` (links followed), flushes it to disk and
// renames it over `target`: begin_save, then commit_temp. On any failure the temporary file is
// removed and `target` is left as it was; a target that is not a regular file is refused as
// check_replaceable says, before anything is written. Removes stale temporaries of the same
// target first. Creates no folders.
FsResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view data);

// The file that a path read back from its display text names. Such a text is lossy for a native
// name that is not UTF-8, so when `written` does not exist, the one entry of its folder whose name
// in lossy UTF-8 equals the written name is taken. Nothing when none or several match; `written`
// itself when it exists.
std::optional<std::filesystem::path> find_by_display_name(const std::filesystem::path& written);

// The system's text for an error code (e.g. "No such file or directory").
std::string error_text(const std::error_code& ec);

}  // namespace kestrune::core
