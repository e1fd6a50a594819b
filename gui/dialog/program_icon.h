// The program icon IDR_MAINFRAME, drawn from our own SVG at the sizes the window system asks.
#pragma once

#include <QIcon>
#include <array>

inline constexpr std::array<int, 5> kIconSizes{16, 32, 48, 128, 256};

QIcon LoadProgramIcon();
