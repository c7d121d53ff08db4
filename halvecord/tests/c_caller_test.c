/* A C caller of libhalvecord.so: the header is valid C, and the exports behave through the library.
   No service listens on the address: every call fails as a SOAP failure. */
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "halvecord.h"
#include "platform/com/bstr.h"

static int failures = 0;

#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                             \
        }                                                                           \
    } while (0)

int main(void) {
    wchar_t* message = HC_GetErrorMsg();
    CHECK(message != NULL && wcslen(message) == 0);
    SysFreeString(message);

    /* Port 1 on loopback: nothing listens there. */
    HC_InitWebService(L"http://127.0.0.1:1");
    int64_t storage = 7;
    int32_t duration = 7;
    CHECK(HC_Logon(L"user", L"digest", &storage, &duration) == HC_LOGON_SOAP_FAILED);
    CHECK(storage == 7 && duration == 7);
    message = HC_GetErrorMsg();
    CHECK(message != NULL && wcscmp(message, L"调用Web Service失败") == 0);
    SysFreeString(message);

    wchar_t* version = HC_GetServerVersion();
    CHECK(version != NULL && SysStringLen(version) == 0);
    SysFreeString(version);

    CHECK(HC_GetActivityList(L"user") == NULL);
    CHECK(HC_Prepare(1) == NULL);
    CHECK(HC_Prepare2(1, L"user", 1) == NULL);
    CHECK(HC_StartLive(1) < 0);
    CHECK(HC_StartLive2(1, 0) < 0);
    CHECK(HC_StopLive(1) < 0);
    CHECK(HC_SorvathSetLiveInfo(1, L"t", L"a", L"d") < 0);

    wchar_t* portrait = HC_GetPortrait();
    CHECK(portrait != NULL && portrait[0] == L'\0');
    SysFreeString(portrait);

    /* The records keep their field order and widths for callers that read them in place. */
    CHECK(sizeof(LiveInfo) == 56);
    CHECK(sizeof(ActivityEntry) == 16);

    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    puts("halvecord C caller: all checks passed");
    return 0;
}
