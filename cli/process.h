// The process around a command: its exit statuses, its one stop, the output base it makes, and
// how it says an error.
#pragma once

#include <string>

#include "base/bytes/stop_token.h"

namespace cli {

// Exit statuses, documented in --help and the README.
constexpr int kExitOk = 0;
// Some input skipped, carved from bytes that were not all the input's, or some image not written.
constexpr int kExitIncomplete = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// The statuses of the commands that carve (scan, file); each other command's help shows its own.
constexpr const char* kCarveExitText =
    "Exit status: 0 every input carved and every image written (links to folders, FIFOs, "
    "devices and files met again are passed over by design, no failure); 1 some input skipped "
    "(unreadable), some "
    "input carved from bytes that were not all its own (it shrank or could not be read while "
    "carved, EWF chunks failed their checksum), or some image not written (each one reported; "
    "a candidate that found no memory to be measured, even alone, is one), "
    "or the command failed; 2 usage error; 130 "
    "interrupted (Ctrl-C or SIGTERM; the images written so far are complete and in the report).";
constexpr const char* kExitCodesText =
    "Exit status: 0 done; 1 something not done (each one reported), or the command failed; 2 "
    "usage error; 130 interrupted. Each command's --help tells what its statuses mean.";

constexpr const char* kQuietHelp =
    "Print nothing but errors (and the output asked for: --json, --list)";

// Raised by the first Ctrl-C or SIGTERM once StopOnInterrupt is called: the listing, an
// evidence copy and the carving end at their next step. The one stop of every run of this
// process.
StopToken& ProcessStop();

// The first Ctrl-C (or SIGTERM) stops the carving within its current step, so the images
// written so far are complete and recorded; a second one ends the program at once.
void StopOnInterrupt();

// A file-size limit then fails the write (EFBIG), which is reported, instead of killing the
// process with a truncated image on disk.
void IgnoreFileSizeLimit();

// Under an address-space limit (ulimit -v), malloc keeps to few arenas: the space they would
// reserve is the decodes'.
void FewArenasUnderAnAddressSpaceLimit();

// "picsifter: message" on standard error; returns kExitIncomplete.
int Fail(const std::string& message);

// The base folder, made with its parents when missing; false with the failing call's reason.
bool MakeBase(const std::string& base, std::string* error);

// The arguments joined by spaces, as the report records the command.
std::string CommandLine(int argc, char** argv);

}  // namespace cli
