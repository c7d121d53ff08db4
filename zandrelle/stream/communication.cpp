// The communication exports: the C face of commu_s.
#include "zandrelle/base/export_guard.h"
#include "zandrelle/base/ref_ptr.h"
#include "zandrelle/stream/commu_s.h"
#include "zorv.h"

namespace {

zorv::commu_s* to_commu(zorv_communication* handle) { return reinterpret_cast<zorv::commu_s*>(handle); }
zorv_communication* to_handle(zorv::commu_s* commu) { return reinterpret_cast<zorv_communication*>(commu); }

}  // namespace

// An unknown kind is turned away before anything is allocated, with the same null result that a
// failed creation gives.
ZORV_API zorv_communication* zorv_open_communication(int kind) {
    if (kind != ZORV_COMMUNICATION_TCP) {
        return nullptr;
    }
    return zorv::guard_export<zorv_communication*>(__func__, nullptr, [] {
        // The local reference owns the new object until detach, so an exception from attach_engine
        // drops it instead of leaking it.
        auto commu = zorv::adopt_ref(new zorv::commu_s);
        commu->attach_engine();
        return to_handle(commu.detach());  // the caller's reference, given back by zorv_stop_communication
    });
}

ZORV_API void zorv_stop_communication(zorv_communication* handle) {
    if (handle == nullptr) {
        return;
    }
    // Adopting takes back the reference that detach handed out, without adding one, and releases
    // it at the end of the scope. shut_down has to run before that release, since the engine's
    // thread calls into the object until it is stopped. The caller must not use the handle
    // afterwards.
    const auto commu = zorv::adopt_ref(to_commu(handle));
    commu->shut_down();
}

ZORV_API int zorv_opt_communication(zorv_communication* handle, int op, int n, char* s) {
    if (handle == nullptr) {
        return ZORV_COMMU_FAILED;
    }
    zorv::commu_s* commu = to_commu(handle);
    return zorv::guard_export(__func__, int{ZORV_COMMU_FAILED}, [&]() -> int {
        // n and s change meaning with op: port and host for connect, channel number for the upload
        // head, byte count and raw bytes for send. An argument the op does not need is ignored.
        switch (op) {
            case ZORV_COMMU_CONNECT: return commu->connect_to(s, n);
            case ZORV_COMMU_UPLOAD_HEAD: return commu->send_upload_head(n);
            case ZORV_COMMU_RTMP_PUBLISH: return commu->publish(s);
            case ZORV_COMMU_CLIENT_ID: return commu->set_client_id(s);
            case ZORV_COMMU_SEND: return commu->send_data(s, n);
            default: return ZORV_COMMU_FAILED;
        }
    });
}
