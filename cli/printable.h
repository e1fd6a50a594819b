// Texts that come from outside (file names from a scanned tree, resource names from a module)
// made safe to show: control bytes in them must not reach the terminal, where they could move
// the cursor or change its settings.
#pragma once

#include <string>
#include <string_view>

// Every control byte (below 0x20, and 0x7F) becomes '?'; all else is kept.
std::string Printable(std::string_view text);
