#include "gui/dialog/dialog_template.h"

#include "gui/dialog/resource.h"
#include "gui/window/win_types.h"

namespace {

constexpr uint32_t kButton = WS_VISIBLE | WS_TABSTOP;

// In creation order, which is also the tab order. Only the group box "提取目录文件夹图片资源"
// and what it holds lie inside the 265 x 47 area; the rest is reachable by keyboard only, or
// (1004) not at all.
constexpr ControlTemplate kControls[] = {
    {ControlKind::DefPushButton, IDOK, "确定", 212, 278, 50, 14, kButton},
    {ControlKind::PushButton, IDCANCEL, "取消", 241, 252, 50, 14, kButton},
    {ControlKind::Static, IDC_STATUS, "TODO: 在此放置对话框控件。", 424, 12, 277, 29,
     SS_LEFT | WS_VISIBLE | WS_GROUP},
    {ControlKind::PushButton, IDC_EXTRACT_RC, "提取RC资源", 451, 56, 89, 14, kButton},
    {ControlKind::PushButton, IDC_EXTRACT_FILE, "提取文件嵌入资源", 430, 62, 84, 15, kButton},
    {ControlKind::PushButton, IDC_MERGE_IMAGES, "合并图片文件", 398, 64, 50, 14, WS_TABSTOP},
    {ControlKind::Edit, IDC_FOLDER_PATH, "", 44, 19, 157, 14,
     WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL},
    {ControlKind::Static, -1, "目录路径：", 8, 21, 36, 13, SS_LEFT | WS_VISIBLE | WS_GROUP},
    {ControlKind::GroupBox, -1, "提取目录文件夹图片资源", 1, 4, 262, 40, WS_VISIBLE},
    {ControlKind::PushButton, IDC_EXTRACT_FOLDER, "提取资源", 203, 18, 50, 16, kButton},
    {ControlKind::GroupBox, -1, "扫描单个文件", 419, 38, 288, 44, WS_VISIBLE},
};

}  // namespace

// The caption ends with the maker's web address.
constinit const DialogTemplate g_mainDialogTemplate{
    265, 47, "Picsifter  By：Quillmoor  www.quillmoor.example", "MS Shell Dlg", 9, kControls};
