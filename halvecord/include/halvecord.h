/* Halvecord: the client of the live service. Plain C exports; every export runs synchronously on the
   caller's thread and the service calls are serialised by one lock.

   Texts are wide (wchar_t). A "system string" is an automation string (platform/com/bstr.h) that the
   caller owns and frees with SysFreeString. The records behind the returned ActivityList and LiveInfo
   pointers stay the library's: valid until the next call of the same kind (the list; either prepare)
   or until the library is unloaded; their texts are never null. */
#ifndef HALVECORD_H
#define HALVECORD_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HC_EXPORT __attribute__((visibility("default")))

/* One activity of the account. */
typedef struct ActivityEntry {
    int32_t id;
    uint8_t cloudRecord; /* 1 when the activity records in the service's cloud */
    const wchar_t* title;
} ActivityEntry;

/* The account's activities, in the service's order. */
typedef struct ActivityList {
    int32_t count;
    const ActivityEntry* items; /* count records */
} ActivityList;

/* What a prepare call returns. */
typedef struct LiveInfo {
    int32_t protocol; /* 1: "rtsp" (any case), 2: anything else */
    const wchar_t* server;
    int32_t port;
    int32_t tube;        /* names the stream on the server */
    int32_t liveId;      /* -1 when the reply has none */
    uint8_t canRecord;   /* set only by HC_Prepare2 */
    int64_t storageUsed; /* set only by HC_Prepare2 */
    const wchar_t* title;
    const wchar_t* rtmpURL; /* set only by HC_Prepare2 */
} LiveInfo;

/* HC_Logon results besides the service's own code. */
#define HC_LOGON_NO_STATE (-9)
#define HC_LOGON_SOAP_FAILED (-10)
#define HC_LOGON_NOT_JSON (-11)

/* The endpoint becomes base, "/" when base does not end in one, and "services/BrelvantixService?wsdl".
   http and https addresses are accepted (https with the certificate and host name checked). */
HC_EXPORT void HC_InitWebService(const wchar_t* base);
/* The service's code (0: logged on), or one of the codes above. On code 0 and with both pointers
   non-null, *maxStorage and *duration receive the account's figures. */
HC_EXPORT int32_t HC_Logon(const wchar_t* account, const wchar_t* password, int64_t* maxStorage,
                           int32_t* duration);
/* New system string: the upper-cased version, empty on any failure. */
HC_EXPORT wchar_t* HC_GetServerVersion(void);
/* The activity list (possibly empty), or null on failure (HC_GetErrorMsg says why). */
HC_EXPORT const ActivityList* HC_GetActivityList(const wchar_t* account);
/* The live record, or null on failure (HC_GetErrorMsg says why). */
HC_EXPORT const LiveInfo* HC_Prepare(int32_t activityId);
/* As HC_Prepare; cloudRecord's low byte is the wish (1 yes, 0 no). */
HC_EXPORT const LiveInfo* HC_Prepare2(int32_t activityId, const wchar_t* account, int32_t cloudRecord);
/* 0 when the call went through, negative otherwise; 1 without the library's state. */
HC_EXPORT int32_t HC_StartLive(int32_t activityId);
HC_EXPORT int32_t HC_StartLive2(int32_t activityId, int32_t cloudRecord);
HC_EXPORT int32_t HC_StopLive(int32_t activityId);
HC_EXPORT int32_t HC_SorvathSetLiveInfo(int32_t activityId, const wchar_t* title, const wchar_t* author,
                                        const wchar_t* description);
/* New system strings: the last message; the portrait address of the last successful logon. */
HC_EXPORT wchar_t* HC_GetErrorMsg(void);
HC_EXPORT wchar_t* HC_GetPortrait(void);

#ifdef __cplusplus
}
#endif

#endif
