/*
 * Runs blocking GET requests on libcurl and passes each response to a handler piece by piece.
 * get() builds a RequestContext on its stack and gives libcurl a pointer to it; the header
 * callback gathers a head and calls on_head, then the write callback passes body bytes to on_body.
 * Meanwhile perform() drives the transfer, polls should_abort and watches the head deadline. The
 * callbacks record what happened in the context, and get() turns that and the curl code into an
 * HttpsOutcome. One easy and one multi handle serve all requests of a client.
 */
#include "app/models/https_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

namespace quillsong {
namespace {

struct CurlDeleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

// The state of one request, reached from libcurl's callbacks.
struct RequestContext {
    CURL *handle = nullptr;
    HttpsResponseHandler *handler = nullptr;
    HttpHeaders headers;
    // Set just before on_head is called, so it is true even when the handler refuses the head.
    bool head_received = false;
    bool aborted = false;
    long status = 0;
};

// Strips the line ending along with the blanks: the value part " 42\r\n" has first 1 and last 2
// and becomes "42". The strict digit parsing of the length headers depends on this.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Called by libcurl once per header line. Returning anything other than length makes libcurl fail
// the transfer, so 0 is the way to abort. Exceptions are caught here because they must not pass
// through libcurl's C frames.
size_t header_callback(char *data, size_t size, size_t count, void *user) noexcept {
    auto &context = *static_cast<RequestContext *>(user);
    const std::size_t length = size * count;
    try {
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            // A new head begins (after an informational response, for example).
            context.headers.clear();
            return length;
        }
        // The blank line ends a head. Trailers after a chunked body can arrive here too, and the
        // head_received test below keeps on_head from running twice.
        if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(context.handle, CURLINFO_RESPONSE_CODE, &status);
            // Informational heads are followed by the real one; error statuses are reported by
            // the client itself as failures.
            if (status < 200 || status >= 400 || context.head_received)
                return length;
            context.head_received = true;
            context.status = status;
            if (!context.handler->on_head(status, context.headers)) {
                context.aborted = true;
                return 0;
            }
            return length;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return length;
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // try_emplace leaves an existing entry alone, which is what keeps the first of repeated
        // headers.
        context.headers.try_emplace(std::move(name), trim(line.substr(colon + 1)));
        return length;
    } catch (...) {
        context.aborted = true;
        return 0;
    }
}

size_t write_callback(char *data, size_t size, size_t count, void *user) noexcept {
    auto &context = *static_cast<RequestContext *>(user);
    const std::size_t length = size * count;
    try {
        // Body bytes count only after a final head has been announced; otherwise the handler would
        // receive data whose status it had not judged.
        if (!context.head_received || !context.handler->on_body({data, length})) {
            context.aborted = true;
            return 0;
        }
        return length;
    } catch (...) {
        context.aborted = true;
        return 0;
    }
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. perform() asks the same
// question between polls; this covers the time spent inside curl_multi_perform.
int progress_callback(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto &context = *static_cast<RequestContext *>(user);
    try {
        if (context.handler->should_abort()) {
            context.aborted = true;
            return 1;
        }
        return 0;
    } catch (...) {
        context.aborted = true;
        return 1;
    }
}

// Codes not listed are final. That includes a status of 400 or more, which CURLOPT_FAILONERROR
// turns into CURLE_HTTP_RETURNED_ERROR, and the codes that result when a handler aborts.
bool is_transient(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    // A TLS handshake that the network cut off (a reset, or the peer closing mid-handshake) is a
    // failed connection like any other; certificate problems have their own code and stay fatal.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

// Each request runs on the multi interface, which wakes at least every poll_slice: a quit or a
// late response head is noticed within one slice even while the server sends nothing (the easy
// interface's progress callback may stay silent for a second then).
constexpr int poll_slice_ms = 50;

// Drives the prepared request on h to its end through multi. own_error receives a text of the
// client's own where libcurl's would not say what happened (the head deadline).
CURLcode perform(CURLM *multi, CURL *h, RequestContext &context,
                 std::chrono::milliseconds head_timeout, std::string &own_error) {
    if (CURLMcode added = curl_multi_add_handle(multi, h); added != CURLM_OK) {
        own_error = curl_multi_strerror(added);
        return CURLE_FAILED_INIT;
    }
    const auto started = std::chrono::steady_clock::now();
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        if (CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
            own_error = curl_multi_strerror(performed);
            code = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int left = 0;
        // The result is copied out at once, since a message does not outlive the removal of its
        // handle from the multi handle.
        while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
                code = message->data.result;
                done = true;
            }
        }
        if (done)
            break;
        if (context.handler->should_abort()) {
            context.aborted = true;
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Informational heads do not stop this clock, because head_received is set by a final head
        // only. With a limit of 300 ms and a silent server, the loop notices at about 350 ms at
        // the latest, one poll slice after the limit.
        if (head_timeout.count() > 0 && !context.head_received &&
            std::chrono::steady_clock::now() - started >= head_timeout) {
            own_error = fmt::format("no response head within {} ms", head_timeout.count());
            code = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, poll_slice_ms, nullptr);
    }
    // Reached from each break of the loop. Removing the handle ends a transfer still under way and
    // lets the next get() add the handle again.
    curl_multi_remove_handle(multi, h);
    return code;
}

// Clients may be created from several threads; call_once makes the others wait until libcurl's
// global state is ready.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

// Lives on the heap so that moving an HttpsClient leaves error_buffer at the address given to
// libcurl. The multi handle holds the connection cache, so it must last as long as the client for
// connections to be reused.
struct HttpsClient::Impl {
    std::unique_ptr<CURL, CurlDeleter> handle;
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::chrono::milliseconds head_timeout{0};
    char error_buffer[CURL_ERROR_SIZE] = {};
};

// The status is stored before the range test, so the caller can still read which status was
// refused.
bool BoundedBody::on_head(long status, const HttpHeaders &) {
    m_status = status;
    return status >= m_first_status && status <= m_last_status;
}

bool BoundedBody::on_body(std::span<const char> bytes) {
    // Comparing with the room left cannot overflow, and m_body never exceeds m_limit, so the
    // subtraction cannot wrap. With a limit of 10 and 8 bytes held, a piece of 2 fits and a piece
    // of 3 is refused whole.
    if (bytes.size() > m_limit - m_body.size()) {
        m_too_long = true;
        return false;
    }
    m_body.append(bytes.data(), bytes.size());
    return true;
}

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// The move operations and the destructor are defined here because unique_ptr needs the complete
// Impl to delete it.
HttpsClient::HttpsClient(HttpsClient &&) noexcept = default;
HttpsClient &HttpsClient::operator=(HttpsClient &&) noexcept = default;
HttpsClient::~HttpsClient() = default;

Result<HttpsClient, std::string> HttpsClient::create(HttpsClientConfig config) {
    global_init_once();
    auto impl = std::make_unique<Impl>();
    impl->handle.reset(curl_easy_init());
    impl->multi.reset(curl_multi_init());
    impl->head_timeout = config.head_timeout;
    if (!impl->handle || !impl->multi)
        return fail(std::string("could not create an HTTPS client"));
    CURL *h = impl->handle.get();
    const char *protocols = config.protocols == HttpsProtocols::HttpsOnly ? "https" : "http,https";
    CURLcode code = CURLE_OK;
    // Keeps the first failure: once code is set, later calls do nothing, so the error text below
    // belongs to the option that failed first.
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_PROTOCOLS_STR, protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FAILONERROR, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_ERRORBUFFER, impl->error_buffer);
    set(CURLOPT_BUFFERSIZE, static_cast<long>(config.buffer_size));
    set(CURLOPT_HEADERFUNCTION, header_callback);
    set(CURLOPT_WRITEFUNCTION, write_callback);
    set(CURLOPT_XFERINFOFUNCTION, progress_callback);
    set(CURLOPT_NOPROGRESS, 0L);
    if (config.request_timeout.count() > 0)
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(config.request_timeout.count()));
    if (config.connect_timeout.count() > 0)
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    // libcurl measures a stall as a rate: under 1 byte per second for stall_timeout seconds ends
    // the transfer with a time-out.
    if (config.stall_timeout.count() > 0) {
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.stall_timeout.count()));
    }
    if (!config.ca_file.empty())
        set(CURLOPT_CAINFO, config.ca_file.c_str());
    if (code != CURLE_OK)
        return fail(
            fmt::format("could not configure the HTTPS client: {}", curl_easy_strerror(code)));
    return HttpsClient(std::move(impl));
}

HttpsOutcome HttpsClient::get(const std::string &url, const std::vector<std::string> &headers,
                              HttpsResponseHandler &handler) {
    CURL *h = m_impl->handle.get();
    RequestContext context;
    context.handle = h;
    context.handler = &handler;

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const std::string &line : headers) {
        // A failed append returns null and leaves the old list with header_list, which frees it.
        // On success the returned head is usually the pointer already held, so it must be released
        // before the reset, or the reset would free the list just extended.
        curl_slist *appended = curl_slist_append(header_list.get(), line.c_str());
        if (appended == nullptr) {
            HttpsOutcome outcome;
            outcome.error = "could not build the request headers";
            return outcome;
        }
        (void)header_list.release();
        header_list.reset(appended);
    }
    // libcurl fills the buffer only on some errors; without clearing it, the text of an earlier
    // request could be reported for this one.
    m_impl->error_buffer[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    // The handle keeps these pointers after get() returns, while context ends with the call. Each
    // request must therefore set all three before perform().
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &context);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &context);

    std::string own_error;
    const CURLcode code = perform(m_impl->multi.get(), h, context, m_impl->head_timeout, own_error);
    // The list is freed below; the handle must not keep a pointer to it.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

    HttpsOutcome outcome;
    outcome.head_received = context.head_received;
    outcome.status = context.status;
    outcome.aborted_by_handler = context.aborted;
    if (code == CURLE_OK && context.head_received) {
        outcome.complete = true;
        return outcome;
    }
    if (code == CURLE_OK) {
        // A response that ended without a final head (only informational ones).
        outcome.error = "response ended before its head";
        return outcome;
    }
    outcome.transient = is_transient(code);
    outcome.tls_or_protocol =
        code == CURLE_SSL_CONNECT_ERROR || code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM;
    outcome.unreachable = code == CURLE_COULDNT_RESOLVE_HOST ||
                          code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT;
    // The texts go from most to least specific: the client's own, libcurl's detailed message, then
    // the generic one for the code.
    if (!own_error.empty())
        outcome.error = std::move(own_error);
    else if (m_impl->error_buffer[0] != '\0')
        outcome.error = m_impl->error_buffer;
    else
        outcome.error = curl_easy_strerror(code);
    return outcome;
}

} // namespace quillsong
