// Identifiers of the dialog, its controls and the icon.
#pragma once

inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDD_MAIN_DIALOG = 102;

inline constexpr int IDC_STATUS = 1001;
inline constexpr int IDC_EXTRACT_RC = 1002;
inline constexpr int IDC_EXTRACT_FILE = 1003;
inline constexpr int IDC_MERGE_IMAGES = 1004;
inline constexpr int IDC_FOLDER_PATH = 1005;
inline constexpr int IDC_EXTRACT_FOLDER = 1006;
