// The service's default server address: the base that ServerType 0 is recognised by, the
// configuration's default ServerURL and the version page's base.
#pragma once

#include <string>

// The built-in address; the environment variable BRELVANTO_SERVER_URL, when set and not empty,
// replaces it (tests and the run command point the program at the stand-in service this way).
inline constexpr const wchar_t* kBuiltInServerAddress = L"http://live.brelvantix.example/";
inline constexpr const char* kServerAddressVariable = "BRELVANTO_SERVER_URL";

// The maker's web site, which the main window's logo opens.
inline constexpr const wchar_t* kMakerWebSiteAddress = L"https://www.brelvantix.example/";

std::wstring DefaultServerAddress();

// The version page: the default server address followed by this path.
inline constexpr const wchar_t* kVersionPagePath = L"/pages/version/getVersion.jsp?type=client";
// The default server address with kVersionPagePath (one "/" between them).
std::wstring VersionPageAddress();
