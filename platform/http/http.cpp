/*
 * Runs an HTTP request through libcurl and follows redirects by hand, so that a target's origin
 * can be checked before anything is sent to it. exchange loops over exchange_once, which builds
 * the head list, sets up a new handle, performs the transfer and turns a libcurl error into an
 * outcome. The body arrives through write_body, which shares a body_sink with exchange_once and
 * marks there when the size cap is passed. Time is one budget for the loop: each hop gets what the
 * earlier ones left.
 */
#include "platform/http/http.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>

namespace platform::http {
namespace {

// libcurl's process-wide set-up runs once when the library holding this layer loads.
struct curl_library {
    curl_library() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~curl_library() { curl_global_cleanup(); }
};
const curl_library curl_setup;

struct easy_deleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct slist_deleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct url_deleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using easy_handle = std::unique_ptr<CURL, easy_deleter>;
using header_list = std::unique_ptr<curl_slist, slist_deleter>;
using url_handle = std::unique_ptr<CURLU, url_deleter>;

// Points at the caller's body string without owning it; both must outlive curl_easy_perform.
// overflow tells a body over the cap apart from other write errors.
struct body_sink {
    std::string* body;
    std::size_t limit;
    bool overflow = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<body_sink*>(user);
    const size_t bytes = size * count;
    // The stored size never exceeds the limit, so the subtraction cannot wrap. With a limit of
    // 1000 and 900 bytes stored, a block of 100 fits exactly and one of 101 is refused whole.
    if (bytes > sink->limit - sink->body->size()) {
        sink->overflow = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    sink->body->append(data, bytes);
    return bytes;
}

// The head lines go out exactly as given. An empty "Host:" first stops libcurl from writing its own
// host line after the request line, so the caller's one keeps its place; libcurl adds no
// Content-Length, Content-Type, Accept or User-Agent of its own when the caller names them, and
// "Expect:" keeps it from waiting for 100-continue.
header_list build_head(const std::vector<std::string>& lines) {
    curl_slist* list = curl_slist_append(nullptr, "Host:");
    if (list == nullptr) {
        return nullptr;
    }
    header_list head(list);
    // An entry with nothing after the colon makes libcurl drop its own header of that name and is
    // not sent itself.
    for (const char* removal : {"Expect:", "Accept:", "User-Agent:"}) {
        if (curl_slist_append(head.get(), removal) == nullptr) {
            return nullptr;
        }
    }
    for (const std::string& line : lines) {
        if (curl_slist_append(head.get(), line.c_str()) == nullptr) {
            return nullptr;
        }
    }
    return head;
}

// Redirects are off because exchange handles them. The idle limit goes to libcurl in whole
// seconds, rounded up: 1500 ms becomes (1500 + 999) / 1000 = 2. head and sink are passed by
// pointer and must live until the transfer ends.
bool set_common(CURL* curl, const limits& lim, curl_slist* head, body_sink& sink) {
    bool ok = true;
    auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L));
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L));
    set(curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L));
    set(curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L));
    set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, lim.connect_ms));
    set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, lim.total_ms));
    // No byte for idle_ms while receiving counts as a stalled transfer.
    set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, (lim.idle_ms + 999) / 1000));
    set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, head));
    set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body));
    set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink));
    return ok;
}

outcome map_failure(CURLcode code, const body_sink& sink) {
    // Checked first because a refused block reaches here as a plain write error, which would
    // otherwise map to failed.
    if (sink.overflow) {
        return outcome::body_too_large;
    }
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return outcome::bad_request;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return outcome::connect_failed;
    case CURLE_OPERATION_TIMEDOUT:
        return outcome::timed_out;
    default:
        return outcome::failed;
    }
}

// Zero or negative once the budget is spent: 30000 ms with 31200 spent gives -1200.
long remaining(long total_ms, const std::chrono::steady_clock::time_point& start) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return total_ms - static_cast<long>(spent.count());
}

// One request and response on a fresh handle; `location` receives a redirect's resolved target.
outcome exchange_once(const request& req, const std::string& url, const limits& lim, response& out,
                      std::string& location) {
    easy_handle curl(curl_easy_init());
    header_list head = build_head(req.head);
    if (!curl || !head) {
        return outcome::failed;
    }
    // Clears what an earlier hop left, so a redirect's body neither mixes with the final one nor
    // counts toward its cap.
    out = response{};
    body_sink sink{&out.body, lim.max_body};
    if (!set_common(curl.get(), lim, head.get(), sink)) {
        return outcome::failed;
    }
    if (curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str()) != CURLE_OK) {
        return outcome::bad_request;
    }
    if (req.method == "POST") {
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
        // The size is given explicitly, so a body with zero bytes in it is sent whole. libcurl
        // reads req.body during the transfer without copying it.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, req.body.data());
    } else if (req.method == "GET") {
        curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    } else {
        return outcome::bad_request;
    }
    const CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) {
        return map_failure(code, sink);
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    out.status = static_cast<int>(status);
    char* target = nullptr;
    location.clear();
    // With following off, libcurl reports here where it would have gone, made absolute, or null
    // without a redirect. The text belongs to the handle, so it is copied before the handle goes.
    if (curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
        location = target;
    }
    return outcome::ok;
}

struct origin {
    std::string scheme, host, port;
};

// False when the URL does not parse or a part is missing; o may then be partly filled. The
// default-port flag turns a missing port into 80 for http and 443 for https.
bool origin_of(const std::string& url, origin& o) {
    url_handle handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    auto part = [&handle](CURLUPart which, unsigned flags, std::string& into) {
        char* text = nullptr;
        if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK) {
            return false;
        }
        into = text;
        curl_free(text);
        return true;
    };
    return part(CURLUPART_SCHEME, 0, o.scheme) && part(CURLUPART_HOST, 0, o.host) &&
           part(CURLUPART_PORT, CURLU_DEFAULT_PORT, o.port);
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool same_origin(const std::string& a, const std::string& b) {
    origin first, second;
    return origin_of(a, first) && origin_of(b, second) && equal_ignoring_case(first.scheme, second.scheme) &&
           equal_ignoring_case(first.host, second.host) && first.port == second.port;
}

outcome exchange(const request& req, const limits& lim, response& out) {
    const auto start = std::chrono::steady_clock::now();
    std::string url = req.url;
    for (int redirects = 0;; ++redirects) {
        limits step = lim;
        step.total_ms = remaining(lim.total_ms, start);
        // libcurl takes a total time of 0 as no limit, so a spent budget has to end the loop here.
        if (step.total_ms <= 0) {
            return outcome::timed_out;
        }
        std::string location;
        const outcome result = exchange_once(req, url, step, out, location);
        if (result != outcome::ok) {
            return result;
        }
        if (out.status < 301 || out.status > 303) {
            return outcome::ok;
        }
        // redirects counts the hops already followed: with a limit of 3, the fourth redirect
        // answer is refused. The origin is compared with the first URL, and out keeps the redirect
        // response.
        if (redirects == lim.max_redirects || location.empty() || !same_origin(req.url, location)) {
            return outcome::redirect_refused;
        }
        // The next hop repeats the same method, head and body at the new address.
        url = location;
    }
}

}  // namespace platform::http
