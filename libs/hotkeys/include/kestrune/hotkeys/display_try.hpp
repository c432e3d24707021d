#pragma once
// A try of the display before anything is set up on it, bounded: a server that takes the
// connection but never answers (a stopped one, a remote display over a dead link) would
// otherwise hold the caller in Xlib for as long as it stays silent.
#include <chrono>
#include <string>
#include <string_view>

#include "kestrune/base/result.hpp"

namespace kestrune::hotkeys {

// How the failure of a try that the server did not answer in time begins; the display's name
// in quotes follows ("no answer from X display \":1\"").
inline constexpr std::string_view kNoAnswer = "no answer from X display ";

inline bool is_no_answer(std::string_view error) { return error.substr(0, kNoAnswer.size()) == kNoAnswer; }

// Opens the display of $DISPLAY as create_hotkey_manager does and closes it again, on a thread
// of its own, and waits for that at most `limit`, or until `interrupt` (a descriptor; -1 for
// none) reads as ready, whichever comes first. Fails with create_hotkey_manager's text when the
// display cannot be opened, and with kNoAnswer when it has not answered by then. A try given up
// on is left to end by itself: when the server answers it closes its connection, and nothing of
// the caller's waits for it, also not the process's exit.
base::Result<void, std::string> try_display(std::chrono::milliseconds limit, int interrupt = -1);

}  // namespace kestrune::hotkeys
