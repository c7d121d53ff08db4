// The communication exports: the C face of commu_s.
#include <new>

#include "zandrelle/stream/commu_s.h"
#include "zorv.h"

namespace {

zorv::commu_s* to_commu(zorv_communication* handle) { return reinterpret_cast<zorv::commu_s*>(handle); }
zorv_communication* to_handle(zorv::commu_s* commu) { return reinterpret_cast<zorv_communication*>(commu); }

}  // namespace

ZORV_API zorv_communication* zorv_open_communication(int kind) {
    if (kind != ZORV_COMMUNICATION_TCP) {
        return nullptr;
    }
    zorv::commu_s* commu = nullptr;
    try {
        commu = new zorv::commu_s;
        commu->attach_engine();
    } catch (...) {
        if (commu != nullptr) {
            commu->Release();
        }
        return nullptr;
    }
    return to_handle(commu);
}

ZORV_API void zorv_stop_communication(zorv_communication* handle) {
    if (handle == nullptr) {
        return;
    }
    zorv::commu_s* commu = to_commu(handle);
    commu->shut_down();
    commu->Release();
}

ZORV_API int zorv_opt_communication(zorv_communication* handle, int op, int n, char* s) {
    if (handle == nullptr) {
        return ZORV_COMMU_FAILED;
    }
    zorv::commu_s* commu = to_commu(handle);
    try {
        switch (op) {
            case ZORV_COMMU_CONNECT: return commu->connect_to(s, n);
            case ZORV_COMMU_UPLOAD_HEAD: return commu->send_upload_head(n);
            case ZORV_COMMU_RTMP_PUBLISH: return commu->publish(s);
            case ZORV_COMMU_CLIENT_ID: return commu->set_client_id(s);
            case ZORV_COMMU_SEND: return commu->send_data(s, n);
            default: return ZORV_COMMU_FAILED;
        }
    } catch (...) {
        return -1;
    }
}
