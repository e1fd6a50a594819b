// Resource type and name texts made safe to use as one folder or file name: the result never
// holds a separator, NUL or control character and is never "." or ".." or empty, so it stays
// inside the folder it is put in. Distinct texts stay distinct.
#pragma once

#include <string>
#include <string_view>

// Percent-encodes '%', '/', '\\', control characters and the dots of "." and ".."; an empty
// text becomes "%". Every other byte (UTF-8 included) is kept as it is.
std::string MakeSafeName(std::string_view text);
