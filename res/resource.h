// Numbers of the resources, controls and commands, shared by the resource
// script and the code.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_REMOVAL_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_SELECT_TARGET 3
#define IDC_RESULT_LIST 1000
#define IDC_STATUS_LINE 1001
#define IDC_LINK 1002
#define IDC_ABOUT 1003

// The About item of the main window's system menu.
#define IDM_ABOUTBOX 0x0010

// The maker, named in the About box and on the main window's link.
#define MAKER_ADDRESS "http://www.calvenor.com"
#define MAKER_LINE "Copyright (C) Calvenor solutions"
