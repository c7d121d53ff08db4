// The main window's commands: start and stop, record, the pop-ups, the logo, the sources and the
// settings.
#include "brelvantopc/ui/main_window.h"

void CBrelvantoPCDlg::OnStartStop() {}

int CBrelvantoPCDlg::CheckBeforeLive() { return 0; }

void CBrelvantoPCDlg::UpdateLiveButtons() {}

void CBrelvantoPCDlg::StopBroadcast() {}

void CBrelvantoPCDlg::OnMicVolume() {}

void CBrelvantoPCDlg::OnSpeakerVolume() {}

void CBrelvantoPCDlg::OnRecord() {}

void CBrelvantoPCDlg::OnActivityList() {}

void CBrelvantoPCDlg::OnLogo() {}

void CBrelvantoPCDlg::OnAddScreen() {}

void CBrelvantoPCDlg::OnAddPicture() {}

void CBrelvantoPCDlg::OnAddCamera() {}

void CBrelvantoPCDlg::OnAddText() {}

void CBrelvantoPCDlg::OnSettings() {}
