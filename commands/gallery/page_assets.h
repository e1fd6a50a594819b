// The gallery page's script and style sheet (gallery/page/), built into the program.
#pragma once

extern const char kGalleryScript[];
extern const char kGalleryStyle[];
