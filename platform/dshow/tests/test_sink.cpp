/*
 * Builds the sink's pin and media type enumerators out of line, which keeps enumerators.h out of
 * test_sink.h; callers release them.
 */
#include "test_sink.h"

#include "platform/dshow/enumerators.h"

namespace dshow::testing {

HRESULT test_sink::EnumPins(IEnumPins** e) {
    *e = new item_enumerator<IEnumPins, IPin>(IID_IEnumPins, {static_cast<IPin*>(this)}, nullptr);
    return S_OK;
}

HRESULT test_sink::EnumMediaTypes(IEnumMediaTypes** e) {
    *e = new media_type_enumerator(offered_, static_cast<IPin*>(this));
    return S_OK;
}

}  // namespace dshow::testing
