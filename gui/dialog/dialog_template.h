// The main dialog's template as data: its size, caption, font and eleven controls.
#pragma once

#include "gui/window/dlg_template.h"

extern const DialogTemplate g_mainDialogTemplate;
