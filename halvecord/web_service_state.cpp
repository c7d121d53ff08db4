#include "halvecord/web_service_state.h"

#include <new>

namespace halvecord {

void activity_list::clear() {
    items_.clear();
    titles_.clear();
    record_ = ActivityList{0, nullptr};
}

void activity_list::append(int32_t id, uint8_t cloud_record, std::wstring title) {
    titles_.push_back(std::make_unique<std::wstring>(std::move(title)));
    items_.push_back(ActivityEntry{id, cloud_record, titles_.back()->c_str()});
    record_ = ActivityList{static_cast<int32_t>(items_.size()), items_.data()};
}

live_info::live_info() {
    record_.server = server_.c_str();
    record_.title = title_.c_str();
    record_.rtmpURL = rtmp_url_.c_str();
}

void live_info::set_server(std::wstring text) {
    server_ = std::move(text);
    record_.server = server_.c_str();
}

void live_info::set_title(std::wstring text) {
    title_ = std::move(text);
    record_.title = title_.c_str();
}

void live_info::set_rtmp_url(std::wstring text) {
    rtmp_url_ = std::move(text);
    record_.rtmpURL = rtmp_url_.c_str();
}

namespace {

WebServiceState* g_state = nullptr;

// The load and unload of the library: the state is made when it loads and torn down when it unloads.
struct halvecord_app {
    halvecord_app() { g_state = new (std::nothrow) WebServiceState; }
    ~halvecord_app() {
        delete g_state;
        g_state = nullptr;
    }
};
const halvecord_app app;

}  // namespace

WebServiceState* loaded_state() { return g_state; }

WebServiceState* replace_loaded_state(WebServiceState* state) {
    WebServiceState* old = g_state;
    g_state = state;
    return old;
}

}  // namespace halvecord

WebServiceState::WebServiceState() {
    // The shared reader; when it cannot be made, each proxy makes its own.
    try {
        m_pReader = std::make_shared<const halvecord::soap_reader>();
    } catch (const std::bad_alloc&) {
        m_pReader.reset();
    }
}

WebServiceState::~WebServiceState() { Teardown(); }

void WebServiceState::Teardown() {
    delete m_pProxy;
    m_pProxy = nullptr;
    ClearActivityList();
    m_pReader.reset();
}

extern "C" void InitWebService(WebServiceState* state) {
    if (state == nullptr) {
        return;
    }
    delete state->m_pProxy;
    state->m_pProxy = nullptr;
    try {
        auto proxy = std::make_unique<halvecord::CBrelvantixServiceServiceT>(state->m_pReader);
        // An endpoint that cannot be escaped or cracked leaves the proxy without an address: the call
        // fails, and never goes to the default endpoint.
        proxy->SetUrl(state->m_strEndpoint);
        state->m_pProxy = proxy.release();
    } catch (const std::bad_alloc&) {
        state->m_pProxy = nullptr;  // the stub is not called: the call reports a SOAP failure
    }
}
