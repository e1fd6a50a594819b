// What a dialog template holds: size and caption in dialog units, the font, and the controls
// in creation (and tab) order. The window layer turns it into widgets.
#pragma once

#include <cstdint>
#include <span>

enum class ControlKind { DefPushButton, PushButton, Static, Edit, GroupBox };

struct ControlTemplate {
  ControlKind kind;
  int id;  // -1 for controls nobody addresses
  const char* text;
  int x, y, cx, cy;  // dialog units
  uint32_t style;    // WS_*, ES_*, SS_* bits
};

struct DialogTemplate {
  int cx, cy;  // client size, dialog units
  const char* caption;
  const char* fontFace;
  int pointSize;
  std::span<const ControlTemplate> controls;
};
