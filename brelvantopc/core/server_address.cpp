/*
 * Picks the service's base address from the environment or the built-in constant and joins the
 * version page's path to it.
 */
#include "brelvantopc/core/server_address.h"

#include "platform/text/wide_text.h"

#include <cstdlib>

std::wstring DefaultServerAddress() {
    const char* configured = std::getenv(kServerAddressVariable);
    if (configured != nullptr && configured[0] != '\0') {
        return platform::widen(configured);
    }
    return kBuiltInServerAddress;
}

std::wstring VersionPageAddress() {
    std::wstring base = DefaultServerAddress();
    // Strips all trailing slashes, since the path brings its own.
    while (!base.empty() && base.back() == L'/') {
        base.pop_back();
    }
    return base + kVersionPagePath;
}
