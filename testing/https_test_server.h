#pragma once

// A scriptable HTTPS file server on 127.0.0.1 for tests, run on threads inside the test process.
// At start it makes a throw-away certificate authority and a server certificate for 127.0.0.1
// and writes the authority's certificate to a file that clients trust in place of the system's.
//
// Files are served at "/{path}" with Range support (one range, "bytes=a-" or "bytes=a-b"), one
// request per connection. Each request takes the next scripted reply; once the script is used
// up, requests get the default reply (normally: serve the file).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quillsong::testing {

struct HttpsReply {
    enum class Kind {
        // 206 for a satisfiable range, else 200 with the whole file.
        Serve,
        // 200 with the whole file, whatever the Range header says.
        IgnoreRange,
        // 206 whose Content-Range starts one byte later than asked.
        WrongContentRange,
        // 206 whose Content-Range and body start one byte earlier than asked.
        EarlyContentRange,
        // 206 whose Content-Range gives a total one more than the file's size.
        WrongTotal,
        // 206 with an unreadable Content-Range.
        MalformedContentRange,
        // 206 whose Content-Length is one more than the range.
        WrongContentLength,
        // 206 without Content-Length whose body runs past the end of the file (ended by close).
        Overlong,
        NotFound,
        ServerError,
        // 302 to the same path, with an empty body.
        Redirect,
        // No reply at all: the connection closes after the request (a failure before a response
        // that is neither TLS nor protocol).
        CloseBeforeHead,
    };
    Kind kind = Kind::Serve;
    // Stay silent this long before sending the response head.
    std::chrono::milliseconds head_delay{0};
    // Leave out Content-Length, so the body ends when the connection closes.
    bool omit_length = false;
    // Close the connection after this many body bytes.
    std::optional<std::size_t> drop_after;
    // After drop_after bytes, keep the connection open and silent this long before closing.
    std::chrono::milliseconds stall{0};
    // Send the body in pieces of this many bytes with a pause between them (0: all at once).
    std::size_t drip_bytes = 0;
    std::chrono::milliseconds drip_pause{0};
    // Flip the bits of the body byte at this offset (counted from the first byte of this reply).
    std::optional<std::size_t> corrupt_at;
};

struct HttpsRequestRecord {
    std::string path;
    // The raw values, empty when the header was absent.
    std::string range;
    std::string accept_encoding;
    // Body bytes the server handed to the connection for this request, a piece cut off part way
    // included (the most the client can have received), and whether the reply went out as far
    // as it was meant to: the whole body or up to its scripted drop. Of a reply that was not
    // complete the client need not have received them all.
    std::size_t bytes_sent = 0;
    bool complete = false;
};

class HttpsTestServer {
public:
    // On a port the system picks, or on the given one (for a client whose server address is
    // fixed when it is built).
    static Result<std::unique_ptr<HttpsTestServer>, std::string> start(int port = 0);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer &) = delete;
    HttpsTestServer &operator=(const HttpsTestServer &) = delete;

    void add_file(const std::string &path, std::string contents);
    void script(std::vector<HttpsReply> replies);
    void set_default_reply(HttpsReply reply);
    // Replies for path stop before the file's byte at offset (whichever range they serve)
    // until release_hold() or stop(), so a test can look at a transfer that is under way.
    void hold_at(const std::string &path, std::size_t offset);
    void release_hold();
    // Closes the next count connections right after accepting them, before the TLS handshake
    // completes; they take no reply from the script.
    void drop_handshakes(std::size_t count);

    // "https://127.0.0.1:{port}".
    std::string base_url() const;
    int port() const;
    const std::filesystem::path &ca_file() const;
    std::vector<HttpsRequestRecord> requests() const;
    // TCP connections accepted so far.
    std::size_t connections() const;
    // Stops accepting, ends open connections (stalls included) and joins every thread. Later
    // connections to the port are refused.
    void stop();

    struct State;

private:
    explicit HttpsTestServer(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace quillsong::testing
