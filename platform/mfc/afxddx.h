// Dialog data exchange and validation (UpdateData, DDX_*, DDV_*). A failed check reports its
// message (the class library's wording) through the validation reporter, a small modal message
// box unless replaced, puts the focus on the control and makes UpdateData answer FALSE.
#pragma once

#include <functional>
#include <string>

#include "afxwin.h"

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, bool saveAndValidate) : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}

    // The control that the checks after it concern.
    HWND PrepareCtrl(int id);
    // Reports `message`, focuses the last prepared control and fails the exchange.
    void Fail(const std::wstring& message);
    bool Failed() const { return failed_; }

    CWnd* m_pDlgWnd;
    bool m_bSaveAndValidate;

private:
    HWND last_ = 0;
    bool failed_ = false;
};

// Attaches `control` to the dialog's control `id` the first time.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
void DDX_Text(CDataExchange* dx, int id, std::wstring& value);
void DDX_Text(CDataExchange* dx, int id, unsigned& value);
void DDX_Text(CDataExchange* dx, int id, int& value);
void DDV_MinMaxUInt(CDataExchange* dx, unsigned value, unsigned minimum, unsigned maximum);
void DDV_MinMaxInt(CDataExchange* dx, int value, int minimum, int maximum);
void DDV_MaxChars(CDataExchange* dx, const std::wstring& value, int count);

// Who shows a validation message; AfxMessageBox unless replaced (empty: AfxMessageBox again).
void SetValidationReporter(std::function<void(const std::wstring&)> reporter);

// A modal box with the text and OK, owned by the active window of the thread; IDOK.
int AfxMessageBox(const std::wstring& text);
