// What SIGTERM and SIGHUP do while the viewer holds the terminal or a
// recording is open.
//
// Both signals end a process without its exit handlers, leaving the user's
// shell in raw mode on the alternate screen and an MP4 file without its
// index (or, with small packets, nothing at all: they still sat in the
// file's write buffer). While a hold is taken, a handler of ours is in, but
// only where the signal still has its default action, so a program's own
// handler (a Python signal.signal one included) is left alone; the default
// action comes back with the last release where our handler is still the
// one in place.
//
// The handler itself only does what is safe inside a signal handler: it
// puts the terminal back at once, then, while recordings are open, writes
// the signal's number to a pipe and returns. The thread "tavrel-sig-end"
// reads it, ends every open recording (each encoder thread completes its
// file) within kSignalEndingLimit, and lets the signal take its default
// effect: the process ends by that signal, as it would have. Without open
// recordings the handler does that at once. The handler is installed for
// one delivery: a second signal while the recordings end ends the process
// at once. In a child forked from the process, whose recordings and thread
// did not come along, the handler does nothing but the default.
//
// Holds are counted per process; every function may be called from any
// thread.
#pragma once

#include <termios.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace tavrel::viewer {

inline constexpr std::chrono::seconds kSignalEndingLimit{10};

// Installs the handler where the signals have their default action, on the
// first hold; the last release puts the default back where ours is still in.
void hold_termination_signals();
void release_termination_signals();

// The terminal for the handler to put back: its descriptor, the settings
// from before raw mode and the bytes that leave the alternate screen
// (static storage: the handler writes them to standard output).
void set_signal_terminal(int tty_fd, const termios& saved, std::string_view leave_screen);
void clear_signal_terminal();

// Ends every open recording by `deadline`: set once, by the recorder.
using RecordingsEnd = void (*)(std::chrono::steady_clock::time_point deadline);
// A recording is open from its opening until its encoder thread ends; while
// any is, the handler defers the signal's effect to the ending thread.
void recording_opened(RecordingsEnd end_recordings);
void recording_closed();

// While a signal's effect waits for the recordings to end: the time by which
// the process will have ended. None otherwise.
std::optional<std::chrono::steady_clock::time_point> signal_ending_deadline();
// Waits, while a signal's effect waits for the recordings to end, until the
// process ends (at most until a second past the ending's deadline, should it
// somehow live on). Returns at once otherwise.
void wait_for_signal_ending();

}  // namespace tavrel::viewer
