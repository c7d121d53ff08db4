// The HC_ exports: the call pattern around the proxy's stubs, and the results without a state.
#include "halvecord.h"

#include "halvecord/operations.h"
#include "halvecord/status.h"
#include "halvecord/web_service_state.h"
#include "platform/com/bstr.h"
#include "platform/text/wide_text.h"

#include <mutex>
#include <string>
#include <vector>

namespace halvecord {
namespace {

// A system string freed at the end of the scope.
class owned_bstr {
public:
    explicit owned_bstr(BSTR text = nullptr) : text_(text) {}
    ~owned_bstr() { SysFreeString(text_); }
    // Copying is barred because two owners would free the same string twice.
    owned_bstr(const owned_bstr&) = delete;
    owned_bstr& operator=(const owned_bstr&) = delete;
    BSTR get() const { return text_; }
    // Hands a stub the slot to write its reply into. The old value is not freed on overwrite, so
    // use it only while the string is still null.
    BSTR* out() { return &text_; }

private:
    BSTR text_;
};

// Copies by length, so embedded NULs survive. Gives null when the allocation fails.
BSTR new_string(const std::wstring& text) { return SysAllocStringLen(text.data(), text.size()); }

// The inputs of one call: each a new system string (a null text stays null: sent as nil).
class call_inputs {
public:
    explicit call_inputs(std::initializer_list<const wchar_t*> texts) {
        for (const wchar_t* text : texts) {
            strings_.push_back(SysAllocString(text));
            // A null result counts as a failure only when there was text to copy; a null input is
            // a valid nil and leaves the set complete.
            complete_ = complete_ && (text == nullptr || strings_.back() != nullptr);
        }
    }
    ~call_inputs() {
        for (BSTR s : strings_) {
            // Null entries need no test, since SysFreeString ignores them.
            SysFreeString(s);
        }
    }
    call_inputs(const call_inputs&) = delete;
    call_inputs& operator=(const call_inputs&) = delete;
    bool complete() const { return complete_; }
    BSTR operator[](size_t i) const { return strings_[i]; }

private:
    std::vector<BSTR> strings_;
    bool complete_ = true;
};

std::wstring decimal(int32_t value) { return std::to_wstring(value); }
// Only the low byte is sent: 1 gives "1", 256 gives "0" and -1 gives "255". The widening to
// unsigned makes the value print as a number.
std::wstring flag_byte(int32_t value) { return std::to_wstring(static_cast<unsigned>(static_cast<uint8_t>(value))); }

// Steps 3 to 7 of every call, under the state's lock: a proxy for this call, its stub, the proxy
// deleted. The stub's status (out of memory when the proxy or an input could not be made).
template <typename Stub>
int32_t run_stub(WebServiceState& state, const call_inputs& inputs, Stub stub) {
    InitWebService(&state);
    // Stays the result unless the stub runs, so callers cannot tell a missing proxy from a failed
    // input copy.
    int32_t status = e_outofmemory;
    if (state.m_pProxy != nullptr && inputs.complete()) {
        status = stub(*state.m_pProxy);
    }
    delete state.m_pProxy;
    // Cleared so that the state never keeps a pointer to the deleted proxy between calls.
    state.m_pProxy = nullptr;
    return status;
}

// The reply text in the ANSI code page, cut at its first NUL (null: empty).
std::string reply_text(BSTR result) {
    // SysStringLen gives 0 for null, so a missing reply becomes an empty view, not a read through
    // a null pointer.
    std::string text = platform::wide_to_ansi(std::wstring_view(result == nullptr ? L"" : result, SysStringLen(result)));
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        text.resize(nul);
    }
    return text;
}

// Runs `body` with the state, or gives `absent` without one; no exception leaves.
template <typename Result, typename Body>
Result with_state(Result absent, Result failed, Body body) {
    // `absent` and `failed` are separate so that an export can report a missing state differently
    // from an exception. Both are ready values, evaluated before this function is entered.
    WebServiceState* state = loaded_state();
    if (state == nullptr) {
        return absent;
    }
    try {
        return body(*state);
    } catch (...) {
        // By now unwinding has destroyed the body's locals, so the state's lock is free again and
        // its strings are released.
        return failed;
    }
}

// A real string of length zero, distinct from the null that stands for failure.
BSTR empty_string() { return SysAllocStringLen(L"", 0); }

}  // namespace
}  // namespace halvecord

using namespace halvecord;

// Only stores the address; no proxy is made here. A slash is added when the base lacks one, so
// both "a" and "a/" give "a/services/BrelvantixService?wsdl", while a null or empty base gives a
// path starting with "/". A missing state or an exception passes silently, as the function returns
// nothing.
extern "C" void HC_InitWebService(const wchar_t* base) {
    with_state<int>(0, 0, [base](WebServiceState& state) {
        std::lock_guard<std::mutex> lock(state.m_lock);
        state.m_strEndpoint = base == nullptr ? L"" : base;
        if (state.m_strEndpoint.empty() || state.m_strEndpoint.back() != L'/') {
            state.m_strEndpoint += L'/';
        }
        state.m_strEndpoint += L"services/BrelvantixService?wsdl";
        return 0;
    });
}

// Sends the two texts and leaves the reading of the reply to read_logon, which also receives the
// two output pointers. Without a state neither output is touched.
extern "C" int32_t HC_Logon(const wchar_t* account, const wchar_t* password, int64_t* maxStorage, int32_t* duration) {
    return with_state<int32_t>(HC_LOGON_NO_STATE, HC_LOGON_SOAP_FAILED, [&](WebServiceState& state) {
        std::lock_guard<std::mutex> lock(state.m_lock);
        owned_bstr result;
        int32_t status = 0;
        {
            // The inner scope frees the input copies, the password's among them, before the reply
            // is read.
            call_inputs inputs({account, password});
            status = run_stub(state, inputs, [&](CBrelvantixServiceServiceT& p) {
                return p.Logon(inputs[0], inputs[1], result.out());
            });
        }
        return read_logon(state, status, reply_text(result.get()), maxStorage, duration);
    });
}

extern "C" wchar_t* HC_GetServerVersion(void) {
    // Tested here and not left to with_state, whose `absent` argument would be built on every
    // call: an empty string allocated there would leak whenever a state is loaded.
    if (loaded_state() == nullptr) {
        return empty_string();
    }
    return with_state<BSTR>(nullptr, nullptr, [](WebServiceState& state) {
        std::wstring version;
        {
            std::lock_guard<std::mutex> lock(state.m_lock);
            // Cleared before the call, so an exception on the way cannot leave the previous answer
            // standing.
            state.m_strVersion.clear();
            owned_bstr result;
            // An empty set counts as complete, so run_stub goes on to the stub.
            const call_inputs none(std::initializer_list<const wchar_t*>{});
            const int32_t status = run_stub(state, none, [&](CBrelvantixServiceServiceT& p) {
                return p.Version(result.out());
            });
            version = read_version(state, status, reply_text(result.get()));
        }
        // The caller's string is allocated after the lock is released, from the local copy.
        return new_string(version);
    });
}

extern "C" const ActivityList* HC_GetActivityList(const wchar_t* account) {
    return with_state<const ActivityList*>(nullptr, nullptr, [account](WebServiceState& state) {
        std::lock_guard<std::mutex> lock(state.m_lock);
        // The previous list goes before the new request, even if that request then fails, so
        // callers should not hold on to a list across calls.
        state.ClearActivityList();
        owned_bstr result;
        int32_t status = 0;
        {
            call_inputs inputs({account});
            status = run_stub(state, inputs, [&](CBrelvantixServiceServiceT& p) {
                return p.ActivityList(inputs[0], result.out());
            });
        }
        return read_activity_list(state, status, reply_text(result.get()));
    });
}

extern "C" const LiveInfo* HC_Prepare(int32_t activityId) {
    return with_state<const LiveInfo*>(nullptr, nullptr, [activityId](WebServiceState& state) {
        // The service takes the number as text, 42 as "42". The local string only has to last
        // until call_inputs has copied it.
        const std::wstring id = decimal(activityId);
        std::lock_guard<std::mutex> lock(state.m_lock);
        owned_bstr result;
        int32_t status = 0;
        {
            call_inputs inputs({id.c_str()});
            status = run_stub(state, inputs, [&](CBrelvantixServiceServiceT& p) {
                return p.Prepare(inputs[0], result.out());
            });
        }
        return read_prepare(state, status, reply_text(result.get()));
    });
}

extern "C" const LiveInfo* HC_Prepare2(int32_t activityId, const wchar_t* account, int32_t cloudRecord) {
    return with_state<const LiveInfo*>(nullptr, nullptr, [&](WebServiceState& state) {
        const std::wstring id = decimal(activityId);
        const std::wstring wish = flag_byte(cloudRecord);
        std::lock_guard<std::mutex> lock(state.m_lock);
        owned_bstr result;
        int32_t status = 0;
        {
            call_inputs inputs({id.c_str(), account, wish.c_str()});
            status = run_stub(state, inputs, [&](CBrelvantixServiceServiceT& p) {
                return p.Prepare2(inputs[0], inputs[1], inputs[2], result.out());
            });
        }
        // The wish is narrowed to the same byte that flag_byte sent, so request and reading agree:
        // 257 is 1 in both.
        return read_prepare2(state, status, reply_text(result.get()), static_cast<uint8_t>(cloudRecord));
    });
}

// Returns the stub's status unchanged, 1 without a state, and e_outofmemory after an exception as
// well as when run_stub could not make the call.
extern "C" int32_t HC_StartLive(int32_t activityId) {
    return with_state<int32_t>(1, e_outofmemory, [activityId](WebServiceState& state) {
        const std::wstring id = decimal(activityId);
        std::lock_guard<std::mutex> lock(state.m_lock);
        owned_bstr result;  // read and dropped
        call_inputs inputs({id.c_str()});
        return run_stub(state, inputs, [&](CBrelvantixServiceServiceT& p) { return p.StartLive(inputs[0], result.out()); });
    });
}

extern "C" int32_t HC_StartLive2(int32_t activityId, int32_t cloudRecord) {
    return with_state<int32_t>(1, e_outofmemory, [&](WebServiceState& state) {
        const std::wstring id = decimal(activityId);
        const std::wstring flag = flag_byte(cloudRecord);
        std::lock_guard<std::mutex> lock(state.m_lock);
        // Takes the reply the stub insists on returning; it is freed unread, and only the status
        // reaches the caller.
        owned_bstr result;
        call_inputs inputs({id.c_str(), flag.c_str()});
        return run_stub(state, inputs,
                        [&](CBrelvantixServiceServiceT& p) { return p.StartLive2(inputs[0], inputs[1], result.out()); });
    });
}

// This stub has no reply slot, so the status is the whole outcome.
extern "C" int32_t HC_StopLive(int32_t activityId) {
    return with_state<int32_t>(1, e_outofmemory, [activityId](WebServiceState& state) {
        const std::wstring id = decimal(activityId);
        std::lock_guard<std::mutex> lock(state.m_lock);
        call_inputs inputs({id.c_str()});
        return run_stub(state, inputs, [&](CBrelvantixServiceServiceT& p) { return p.StopLive(inputs[0]); });
    });
}

extern "C" int32_t HC_SorvathSetLiveInfo(int32_t activityId, const wchar_t* title, const wchar_t* author,
                                         const wchar_t* description) {
    return with_state<int32_t>(1, e_outofmemory, [&](WebServiceState& state) {
        const std::wstring id = decimal(activityId);
        std::lock_guard<std::mutex> lock(state.m_lock);
        owned_bstr result;
        // The order here must match the indexes below. A null title, author or description is
        // passed on as nil and does not stop the call.
        call_inputs inputs({id.c_str(), title, author, description});
        return run_stub(state, inputs, [&](CBrelvantixServiceServiceT& p) {
            return p.SetLiveInfo(inputs[0], inputs[1], inputs[2], inputs[3], result.out());
        });
    });
}

namespace {

// Copies one text field of the state, chosen by member pointer, without calling the service. Gives
// an empty string without a state and null when locking or copying fails.
BSTR copy_under_lock(std::wstring WebServiceState::*field) {
    WebServiceState* state = loaded_state();
    if (state == nullptr) {
        return empty_string();
    }
    try {
        // Held during the copy, because another thread's call may be rewriting the same field.
        std::lock_guard<std::mutex> lock(state->m_lock);
        return new_string(state->*field);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

// Gives whatever text the state holds at this moment, as a new string on each call, so a later
// request cannot change one already returned.
extern "C" wchar_t* HC_GetErrorMsg(void) { return copy_under_lock(&WebServiceState::m_strMessage); }

extern "C" wchar_t* HC_GetPortrait(void) { return copy_under_lock(&WebServiceState::m_strPortrait); }
