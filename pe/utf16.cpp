#include "pe/utf16.h"

#include <cwchar>
#include <locale>

#include "base/bytes/byte_reader.h"

std::string Utf16LeToUtf8(const uint8_t* data, size_t units) {
  std::u16string in(units, u'\0');
  for (size_t i = 0; i < units; ++i) in[i] = static_cast<char16_t>(LoadLe16(data + 2 * i));

  // The standard facet does the conversion; only what it refuses is ours to patch up.
  const auto& facet =
      std::use_facet<std::codecvt<char16_t, char8_t, std::mbstate_t>>(std::locale::classic());
  std::string out;
  std::u8string chunk(units * 3 + 3, u8'\0');  // at most 3 bytes per unit
  const char16_t* from = in.data();
  const char16_t* const end = in.data() + in.size();
  while (from < end) {
    std::mbstate_t state{};
    const char16_t* fromNext = from;
    char8_t* toNext = chunk.data();
    const auto result =
        facet.out(state, from, end, fromNext, chunk.data(), chunk.data() + chunk.size(), toNext);
    out.append(reinterpret_cast<const char*>(chunk.data()),
               static_cast<size_t>(toNext - chunk.data()));
    from = fromNext;
    if (result == std::codecvt_base::ok && from == end) break;
    // An unpaired surrogate (or one cut off at the end): replace it and go on behind it.
    out += "\xEF\xBF\xBD";
    ++from;
  }
  return out;
}
