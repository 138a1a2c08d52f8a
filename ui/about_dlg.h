// The About box: the tool's name, its maker and the maker's web link.
#pragma once

#include "ui/dialog.h"
#include "ui/hyperlink.h"

class CAboutDlg : public CDialog {
public:
    CAboutDlg();

    CHyperLink m_link;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
};

// Runs a new About box to its end; nothing of it outlives the call.
void ShowAboutBox();
