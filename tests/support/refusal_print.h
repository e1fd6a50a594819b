// gtest prints a reason by its text ("bmp: planes not 1"), not as a one-byte object.
#pragma once

#include <ostream>

#include "carve/bmp/measure_bmp.h"
#include "carve/gif/picture_ex.h"
#include "carve/jpeg/cx_image.h"
#include "carve/measure.h"
#include "carve/png/png_refusal.h"
#include "carve/tiff/measure_tiff.h"

void PrintTo(Refusal reason, std::ostream* os);
void PrintTo(BmpRefusal reason, std::ostream* os);
void PrintTo(PngRefusal reason, std::ostream* os);
void PrintTo(JpegRefusal reason, std::ostream* os);
void PrintTo(GifRefusal reason, std::ostream* os);
void PrintTo(TiffRefusal reason, std::ostream* os);
