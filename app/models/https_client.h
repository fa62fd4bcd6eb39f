#pragma once

// The program's one HTTPS client, a thin wrapper over a libcurl easy handle: TLS with the
// system's trust store (or a given CA file), redirects never followed, proxy settings from the
// environment (https_proxy, all_proxy, no_proxy), time-outs per phase, and the response head
// handed over whole before the first body byte so callers can refuse a response early.
//
// Thread contract: one HttpsClient is used by one thread at a time; its requests block that
// thread. Connections are kept alive between requests of one client.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quillsong {

enum class HttpsProtocols : std::uint8_t { HttpsOnly, HttpAndHttps };

struct HttpsClientConfig {
    HttpsProtocols protocols = HttpsProtocols::HttpsOnly;
    // Every request is cut off after this long; zero means no limit.
    std::chrono::milliseconds request_timeout{0};
    // Limit for setting up the connection (TCP and TLS); zero leaves the client's default.
    std::chrono::milliseconds connect_timeout{0};
    // Limit for receiving the whole response head, from the start of the request; zero: none.
    std::chrono::milliseconds head_timeout{0};
    // A transfer that receives nothing for this long is cut off (whole seconds); zero: no limit.
    std::chrono::seconds stall_timeout{0};
    // Certificate authorities to trust instead of the system's; empty means the system's.
    std::string ca_file;
    // The largest piece of body handed over at once.
    std::size_t buffer_size = 128 * 1024;
};

// Header names in lower case; the first of repeated headers is kept.
using HttpHeaders = std::map<std::string, std::string, std::less<>>;

// Receives one response. Returning false from on_head or on_body aborts the request.
class HttpsResponseHandler {
public:
    virtual ~HttpsResponseHandler() = default;
    // The status and headers, once the whole head has arrived and before any body byte.
    virtual bool on_head(long status, const HttpHeaders &headers) = 0;
    virtual bool on_body(std::span<const char> bytes) = 0;
    // Polled at least every 50 ms while the request runs, including while nothing arrives; true
    // aborts it.
    virtual bool should_abort() { return false; }
};

// Collects a small body in memory. A status outside [first_status, last_status], a body longer
// than limit (too_long() then says so) or quit ends the request. Redirects are never followed, so
// a 3xx is an answer without a body.
class BoundedBody final : public HttpsResponseHandler {
public:
    BoundedBody(std::size_t limit, long first_status, long last_status,
                const std::atomic<bool> &quit)
        : m_limit(limit), m_first_status(first_status), m_last_status(last_status), m_quit(quit) {}

    bool on_head(long status, const HttpHeaders &headers) override;
    bool on_body(std::span<const char> bytes) override;
    bool should_abort() override { return m_quit.load(); }

    long status() const { return m_status; }
    bool too_long() const { return m_too_long; }
    const std::string &body() const { return m_body; }

private:
    std::size_t m_limit;
    long m_first_status;
    long m_last_status;
    const std::atomic<bool> &m_quit;
    long m_status = 0;
    bool m_too_long = false;
    std::string m_body;
};

struct HttpsOutcome {
    // The handler's on_head was called (and accepted the head unless aborted_by_handler).
    bool head_received = false;
    long status = 0;
    // The whole body arrived.
    bool complete = false;
    // The handler ended the request (on_head or on_body returned false, or should_abort).
    bool aborted_by_handler = false;
    // The failure was an I/O error, a time-out, an unresolvable host or a failed connection (a
    // TLS handshake broken off included): a new request may succeed. Protocol, certificate and
    // address errors are not transient.
    bool transient = false;
    // The failure was a broken-off TLS handshake or an HTTP/2 protocol error. Such failures are
    // counted as transient above (the network can cut a handshake short), but a caller that
    // treats every TLS or protocol failure as final reads this.
    bool tls_or_protocol = false;
    // The server was never reached: its name did not resolve or no connection could be made.
    // Usually the machine is offline, which quick retries do not change.
    bool unreachable = false;
    // The client's text for the failure; empty when complete.
    std::string error;
};

class HttpsClient {
public:
    static Result<HttpsClient, std::string> create(HttpsClientConfig config);
    HttpsClient(HttpsClient &&) noexcept;
    HttpsClient &operator=(HttpsClient &&) noexcept;
    ~HttpsClient();

    // One GET of url with the given extra header lines ("Name: value").
    HttpsOutcome get(const std::string &url, const std::vector<std::string> &headers,
                     HttpsResponseHandler &handler);

private:
    struct Impl;
    explicit HttpsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace quillsong
