// The main dialog's template as data: its size, caption, font and eleven controls.
#pragma once

#include "app/window/dlg_template.h"

extern const DialogTemplate g_mainDialogTemplate;
