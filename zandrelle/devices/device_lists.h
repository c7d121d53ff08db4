// The walk over the capture devices of a category: names, the filter of a device found by name.
#pragma once
#include <string>
#include <vector>

#include "platform/dshow/dshow.h"

namespace zorv::devices {

// Holds one narrow text (OEM code page) converted from a wide one; null at first.
class oem_text {
public:
    oem_text() = default;
    ~oem_text();
    oem_text(const oem_text&) = delete;
    oem_text& operator=(const oem_text&) = delete;
    // Replaces the text by the conversion of `wide`; a null text changes nothing.
    void assign(const wchar_t* wide);
    const char* c_str() const { return text_ != nullptr ? text_ : ""; }
    const char* get() const { return text_; }

private:
    char* text_ = nullptr;
};

// Walks the devices of a category. With names, appends each named device's name (with a major
// type: once per output pin whose current format has that major type). With filter, binds the last
// device whose name equals wanted (every named device for a null or empty wanted) into it; the
// caller releases it, and a bound filter that a later match replaces is released first.
// 0 after the walk; the creation's failure; the class enumerator's answer (1 for no device).
HRESULT enum_system_device(REFCLSID category, std::vector<std::string>* names, const char* wanted,
                           IBaseFilter** filter, const GUID* major_type);

}  // namespace zorv::devices
