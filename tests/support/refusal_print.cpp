/*
 * Prints each format's refusal for gtest by converting it with ToRefusal to the shared Refusal,
 * whose RefusalText goes out between double quotes.
 */
#include "tests/support/refusal_print.h"

void PrintTo(Refusal reason, std::ostream* os) {
  *os << '"' << RefusalText(reason) << '"';
}

void PrintTo(BmpRefusal reason, std::ostream* os) {
  PrintTo(ToRefusal(reason), os);
}

void PrintTo(PngRefusal reason, std::ostream* os) {
  PrintTo(ToRefusal(reason), os);
}

void PrintTo(JpegRefusal reason, std::ostream* os) {
  PrintTo(ToRefusal(reason), os);
}

void PrintTo(GifRefusal reason, std::ostream* os) {
  PrintTo(ToRefusal(reason), os);
}

void PrintTo(TiffRefusal reason, std::ostream* os) {
  PrintTo(ToRefusal(reason), os);
}
