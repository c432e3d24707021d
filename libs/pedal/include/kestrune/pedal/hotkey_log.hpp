#pragma once
// The pedal log: every entry goes to standard error and, time-stamped, to hotkey.log.
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::pedal {

// Writes one entry; never fails its caller and never waits on the file. Only a regular file
// gets the line: a FIFO, a device or a socket at the path gets nothing (standard error still
// gets the entry). Safe from any thread.
void hotkey_log(std::string_view message);

// $KESTRUNE_DATA/hotkey.log when the variable is set (even empty), else
// <home>/.kestrune/hotkey.log with home = $HOME, else $USERPROFILE, else ".".
std::filesystem::path hotkey_log_path();

// Points the log at dir/hotkey.log (KESTRUNE_DATA), leaving the environment alone when it already
// does. Changing the environment is not safe while another thread reads it (SDL reads it on the
// audio thread), so a program calls this before it starts such threads; start_hotkey_service
// calls it too.
void use_hotkey_log_folder(const std::filesystem::path& dir);

// The folder joined with hotkey.log.
std::filesystem::path hotkey_log_file_in(const std::filesystem::path& dir);

// The full path of the running executable, or "kestrune-desktop" when it cannot be found.
std::filesystem::path current_process_path();

}  // namespace kestrune::pedal
