/*
 * Runs a small HTTPS file server on the loopback address whose replies can be scripted to go wrong
 * in chosen ways. An accept thread polls the listening socket and hands connections to handler
 * threads; a handler does the TLS handshake, reads one request, takes the next scripted reply or
 * the default, and sends it. These threads and the test's own calls meet in one State under its
 * mutex, and a condition variable wakes replies that pause or are held. Stopping sets a flag,
 * shuts the open sockets down, and joins the accept thread before the handlers.
 */
#include "testing/https_test_server.h"

#include "core/thread.h"
#include "testing/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace quillsong::testing {
namespace {

// These deleters let unique_ptr own OpenSSL objects, so an early return on an error frees what was
// built so far.
struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509 *cert) const { X509_free(cert); }
};
struct ContextFree {
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Takes the oldest entry off the calling thread's OpenSSL error queue and puts the failed step in
// front of it. With an empty queue the text stays "unknown error".
std::string openssl_error(std::string_view step) {
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    return fmt::format("{}: {}", step, text);
}

bool add_extension(X509 *cert, X509V3_CTX *context, int nid, const char *value) {
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    if (extension == nullptr)
        return false;
    // X509_add_ext stores its own copy, so the extension made here is freed whether or not adding
    // it worked. Position -1 appends.
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for key, signed by the issuer (itself when issuer is null).
Result<Cert, std::string> make_certificate(EVP_PKEY *key, const char *common_name, X509 *issuer,
                                           EVP_PKEY *issuer_key, long serial) {
    Cert cert(X509_new());
    if (!cert)
        return fail(openssl_error("X509_new"));
    X509 *x = cert.get();
    // X.509 versions are stored counting from zero: 2 means version 3, the one that allows
    // extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from one hour ago until one day ahead, so a slightly slow clock still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0);
    // The name is copied here, so the CN must already be in place: a self-signed certificate uses
    // its own subject as issuer.
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The "hash" and "keyid:always" values below are worked out from the certificates in this
    // context, so the public key has to be set before this point.
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    const bool authority = issuer == nullptr;
    bool ok = add_extension(x, &context, NID_basic_constraints,
                            authority ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
              add_extension(x, &context, NID_key_usage,
                            authority ? "critical,keyCertSign,cRLSign"
                                      : "critical,digitalSignature,keyEncipherment") &&
              add_extension(x, &context, NID_subject_key_identifier, "hash");
    if (!authority) {
        ok = ok && add_extension(x, &context, NID_authority_key_identifier, "keyid:always") &&
             add_extension(x, &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
             add_extension(x, &context, NID_ext_key_usage, "serverAuth");
    }
    if (!ok)
        return fail(openssl_error("certificate extension"));
    // Signing comes last because the signature covers the fields and extensions set above; a
    // change after it would make the certificate invalid.
    if (X509_sign(x, issuer_key, EVP_sha256()) == 0)
        return fail(openssl_error("X509_sign"));
    return cert;
}

struct Range {
    std::size_t start;
    std::size_t end; // inclusive
};

// "bytes=a-" or "bytes=a-b" within a file of size bytes.
std::optional<Range> parse_range(const std::string &header, std::size_t size) {
    // An empty file has no last byte, and size - 1 would wrap around, so it never yields a range.
    if (!header.starts_with("bytes=") || size == 0)
        return std::nullopt;
    const std::string range = header.substr(6);
    const auto dash = range.find('-');
    // A suffix range such as "bytes=-500" has its dash at position 0 and is treated as no range,
    // which makes respond send the whole file.
    if (dash == std::string::npos || dash == 0)
        return std::nullopt;
    try {
        const std::size_t start = std::stoull(range.substr(0, dash));
        std::size_t end = size - 1;
        // With size 10, "bytes=4-" gives 4 to 9 and "bytes=4-99" is cut to 4 to 9. "bytes=10-"
        // starts past the last byte and gives nothing.
        if (dash + 1 < range.size())
            end = std::min<std::size_t>(std::stoull(range.substr(dash + 1)), size - 1);
        if (start > end)
            return std::nullopt;
        return Range{start, end};
    } catch (...) {
        // std::stoull throws on text that does not start with a number or does not fit; that too
        // counts as no range.
        return std::nullopt;
    }
}

std::string lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, so the byte goes through
    // unsigned char first.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// What the server's threads share. The mutex guards the data declared after it, except acceptor.
// The members before it are set up in start before the accept thread runs and are only read
// afterwards, apart from listen_fd, which stop closes once that thread has ended.
struct HttpsTestServer::State {
    TempDir dir;
    std::filesystem::path ca_path;
    Key key;
    Cert cert;
    std::unique_ptr<SSL_CTX, ContextFree> context;
    int listen_fd = -1;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable stopped_changed;
    bool stopping = false;
    std::map<std::string, std::shared_ptr<const std::string>> files;
    std::deque<HttpsReply> script;
    HttpsReply default_reply;
    std::vector<HttpsRequestRecord> requests;
    std::size_t connections = 0;
    std::size_t handshakes_to_drop = 0;
    // The file and offset where replies wait (hold_at), until released.
    std::optional<std::pair<std::string, std::size_t>> hold;
    std::set<int> open_sockets;
    std::vector<WorkerThread> handlers;
    WorkerThread acceptor;

    // Waits up to duration; false when the server is stopping.
    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        // The predicate looks only at stopping, so the notification from release_hold does not cut
        // a pause short.
        return !stopped_changed.wait_for(lock, duration, [this] { return stopping; });
    }
    // Waits until the hold is released; false when the server is stopping.
    bool wait_for_release() {
        std::unique_lock lock(mutex);
        stopped_changed.wait(lock, [this] { return stopping || !hold; });
        return !stopping;
    }

    void accept_loop();
    void serve(int socket);
    // Sends the reply; whether it went out as far as it was meant to. Counts the body bytes
    // handed to the connection into requests[index].
    bool respond(SSL *ssl, const HttpsRequestRecord &request, const HttpsReply &reply,
                 std::size_t index);
    // Handlers keep an index rather than a reference, because a new connection may add to requests
    // and move its elements. Records are not removed, so the index stays good.
    void count_sent(std::size_t index, std::size_t bytes) {
        std::lock_guard lock(mutex);
        requests[index].bytes_sent += bytes;
    }
};

void HttpsTestServer::State::accept_loop() {
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
        }
        // Waiting at most 20 ms at a time brings the loop back to the stopping check, so stop
        // needs no way to interrupt a blocked accept.
        pollfd waiting{listen_fd, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0)
            continue;
        const int socket = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        std::lock_guard lock(mutex);
        // Checked again under the same lock that adds to open_sockets. Either stop finds the
        // socket there and shuts it down, or it is closed here; otherwise a handler could start
        // after stop had passed over the list and block its join until the socket time limit.
        if (stopping) {
            ::close(socket);
            return;
        }
        ++connections;
        // The connection has been counted already; closing it before any TLS byte is sent makes
        // the client's handshake fail.
        if (handshakes_to_drop > 0) {
            --handshakes_to_drop;
            ::close(socket);
            continue;
        }
        open_sockets.insert(socket);
        auto handler = spawn_thread("https-test-conn", [this, socket] { serve(socket); });
        if (handler)
            handlers.push_back(std::move(*handler));
    }
}

void HttpsTestServer::State::serve(int socket) {
    // Ten seconds bounds a single blocked read or write, so a silent client cannot hold its
    // handler forever.
    timeval limit{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
    bool orderly = false;
    // The handshake runs on the handler's thread, so a slow client does not delay the accept loop.
    if (ssl && SSL_set_fd(ssl.get(), socket) == 1 && SSL_accept(ssl.get()) == 1) {
        std::string head;
        char buffer[4096];
        // Reads until the blank line that ends the head; the size check stops a head that never
        // ends. A request body is not parsed.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (got <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        if (head.find("\r\n\r\n") != std::string::npos) {
            HttpsRequestRecord request;
            const auto line_end = head.find("\r\n");
            const std::string request_line = head.substr(0, line_end);
            const auto first_space = request_line.find(' ');
            const auto second_space = request_line.find(' ', first_space + 1);
            // For "GET /a.bin HTTP/1.1" the spaces are at 3 and 10, so six characters from
            // position 4 are taken: "/a.bin".
            request.path = request_line.substr(first_space + 1, second_space - first_space - 1);
            std::size_t at = line_end + 2;
            while (at < head.size()) {
                const auto end = head.find("\r\n", at);
                // A line end right at the start of a line is the blank line after the last header.
                if (end == std::string::npos || end == at)
                    break;
                const std::string line = head.substr(at, end - at);
                at = end + 2;
                const auto colon = line.find(':');
                if (colon == std::string::npos)
                    continue;
                const std::string name = lower(line.substr(0, colon));
                std::string value = line.substr(colon + 1);
                // If the value is nothing but spaces, find_first_not_of returns npos and the erase
                // empties it.
                value.erase(0, value.find_first_not_of(' '));
                if (name == "range")
                    request.range = value;
                else if (name == "accept-encoding")
                    request.accept_encoding = value;
            }
            HttpsReply reply;
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex);
                // Recording the request and taking its reply share one lock, so parallel requests
                // use up the script in the same order as they appear in requests.
                index = requests.size();
                requests.push_back(request);
                if (!script.empty()) {
                    reply = script.front();
                    script.pop_front();
                } else {
                    reply = default_reply;
                }
            }
            // CloseBeforeHead still uses up its script entry and leaves a request record, but no
            // HTTP bytes are sent.
            if (reply.kind != HttpsReply::Kind::CloseBeforeHead &&
                respond(ssl.get(), request, reply, index)) {
                std::lock_guard lock(mutex);
                requests[index].complete = true;
            }
            // Decides whether the TLS close message is sent. A scripted drop leaves it out, so the
            // client sees a connection cut off, not one that ended properly.
            orderly =
                !reply.drop_after.has_value() && reply.kind != HttpsReply::Kind::CloseBeforeHead;
        }
    }
    if (orderly && ssl)
        SSL_shutdown(ssl.get());
    // SSL_set_fd leaves the descriptor with the caller, so it is closed here, after the SSL object
    // is gone. Erasing and closing under one lock keeps stop from shutting down a number the
    // system has already given to another socket.
    ssl.reset();
    std::lock_guard lock(mutex);
    open_sockets.erase(socket);
    ::close(socket);
}

bool HttpsTestServer::State::respond(SSL *ssl, const HttpsRequestRecord &request,
                                     const HttpsReply &reply, std::size_t index) {
    using Kind = HttpsReply::Kind;
    std::shared_ptr<const std::string> shared;
    {
        std::lock_guard lock(mutex);
        auto it = files.find(request.path);
        if (it != files.end())
            shared = it->second;
    }
    const bool found = shared != nullptr;
    const std::string_view file = found ? std::string_view(*shared) : std::string_view();
    // Partial writes are off by default in OpenSSL, so a result above zero means the whole buffer
    // was written.
    auto send_all = [ssl](std::string_view bytes) {
        return bytes.empty() || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
    };
    if (reply.head_delay.count() > 0 && !pause(reply.head_delay))
        return false;
    // An unknown path gets 404 even when the script asks for a server error or a redirect.
    if (!found || reply.kind == Kind::NotFound || reply.kind == Kind::ServerError) {
        const bool server_error = found && reply.kind == Kind::ServerError;
        const std::string body = server_error ? "broken\n" : "not found\n";
        return send_all(fmt::format(
            "HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            server_error ? "500 Internal Server Error" : "404 Not Found", body.size(), body));
    }

    // Location names the same path, so a client that follows it comes back with a new request and
    // gets the next scripted reply.
    if (reply.kind == Kind::Redirect) {
        return send_all(fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n"
                                    "Connection: close\r\n\r\n",
                                    request.path));
    }

    const auto range = parse_range(request.range, file.size());
    std::string status = "200 OK";
    std::string extra;
    std::string_view body;
    // Where body starts in the file.
    std::size_t body_offset = 0;
    std::string tail;
    bool with_length = true;
    std::size_t length_adjust = 0;
    // Without a usable range the whole file goes out with status 200, and the kinds that falsify a
    // range have no effect.
    if (reply.kind == Kind::IgnoreRange || !range) {
        body = file;
    } else {
        status = "206 Partial Content";
        std::size_t start = range->start;
        std::string content_range =
            fmt::format("bytes {}-{}/{}", range->start, range->end, file.size());
        switch (reply.kind) {
        // Take bytes 10-19 of a 100-byte file. This kind sends nine bytes from 11 with a matching
        // "bytes 11-19/100": consistent, but not what was asked for. A one-byte range cannot move
        // and is answered correctly.
        case Kind::WrongContentRange:
            start = std::min(range->start + 1, range->end);
            content_range = fmt::format("bytes {}-{}/{}", start, range->end, file.size());
            break;
        // The same request gets eleven bytes from 9, labelled "bytes 9-19/100". A range that
        // starts at 0 cannot move back and is answered correctly.
        case Kind::EarlyContentRange:
            start = range->start > 0 ? range->start - 1 : 0;
            content_range = fmt::format("bytes {}-{}/{}", start, range->end, file.size());
            break;
        // The right bytes with a wrong file size: "bytes 10-19/101".
        case Kind::WrongTotal:
            content_range =
                fmt::format("bytes {}-{}/{}", range->start, range->end, file.size() + 1);
            break;
        case Kind::MalformedContentRange:
            content_range = fmt::format("bytes */{}", file.size());
            break;
        // Announces 11 bytes for a body of 10, so the client waits for one that never comes.
        case Kind::WrongContentLength:
            length_adjust = 1;
            break;
        // The length is left out because a client would otherwise stop reading there and never
        // meet the 1000 extra bytes added below.
        case Kind::Overlong:
            with_length = false;
            break;
        // Serve keeps the correct values. The other kinds were handled before this switch; with no
        // default label, compilers can warn when a new kind is not listed.
        case Kind::Serve:
        case Kind::IgnoreRange:
        case Kind::NotFound:
        case Kind::ServerError:
        case Kind::Redirect:
        case Kind::CloseBeforeHead:
            break;
        }
        body = file.substr(start, range->end - start + 1);
        body_offset = start;
        if (reply.kind == Kind::Overlong)
            tail = std::string(1000, 'x');
        extra = fmt::format("Content-Range: {}\r\n", content_range);
    }
    if (with_length && !reply.omit_length)
        extra += fmt::format("Content-Length: {}\r\n", body.size() + tail.size() + length_adjust);
    if (!send_all(fmt::format("HTTP/1.1 {}\r\nContent-Type: application/octet-stream\r\n{}"
                              "Connection: close\r\n\r\n",
                              status, extra)))
        return false;

    std::string whole;
    // The body is a view into contents that other replies may be reading, so changes are made on a
    // copy. corrupt_at counts from the start of the body, not of the file, and inverting the bits
    // always gives a different byte.
    if (!tail.empty() || reply.corrupt_at) {
        whole = std::string(body) + tail;
        if (reply.corrupt_at && *reply.corrupt_at < whole.size())
            whole[*reply.corrupt_at] = static_cast<char>(~whole[*reply.corrupt_at]);
        body = whole;
    }
    // With drop_after 4 and a body of 10, the head still announces 10 unless the length is
    // omitted, and 4 bytes follow. A value past the end changes nothing.
    const std::size_t limit = std::min(body.size(), reply.drop_after.value_or(body.size()));
    // Undripped bodies go out in pieces too, so the count of bytes sent stops near where the
    // client hung up rather than at the start of one large write.
    constexpr std::size_t undripped_piece = 64 * 1024;
    const std::size_t piece = reply.drip_bytes > 0 ? reply.drip_bytes : undripped_piece;
    // Positions count within the body. With drip_bytes 3, a body of 10 goes out as 3, 3, 3 and 1,
    // with a pause after each piece.
    const auto send_body = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; at += piece) {
            const std::size_t size = std::min(piece, to - at);
            // Counted before it goes: a piece cut off part way may have reached the client in
            // part, so the count is the most the client can have had of this reply.
            count_sent(index, size);
            if (!send_all(body.substr(at, size)))
                return false;
            if (reply.drip_bytes > 0 && !pause(reply.drip_pause))
                return false;
        }
        return true;
    };
    // The hold is a position in the file: at 100, a reply that starts at 80 stops after 20 bytes,
    // while one that starts at 120 is not held. It is looked up once, so a hold set later does not
    // affect this reply.
    std::size_t held_at = limit;
    {
        std::lock_guard lock(mutex);
        if (hold && hold->first == request.path && hold->second >= body_offset &&
            hold->second < body_offset + limit)
            held_at = hold->second - body_offset;
    }
    if (!send_body(0, held_at))
        return false;
    if (held_at < limit && (!wait_for_release() || !send_body(held_at, limit)))
        return false;
    // Keeps the connection open after the last byte. The result of pause is ignored, so a stop
    // during the stall still leaves the request marked complete.
    if (reply.stall.count() > 0)
        pause(reply.stall);
    return true;
}

HttpsTestServer::HttpsTestServer(std::unique_ptr<State> state) : m_state(std::move(state)) {}

HttpsTestServer::~HttpsTestServer() {
    stop();
}

Result<std::unique_ptr<HttpsTestServer>, std::string> HttpsTestServer::start(int port) {
    // A client that hangs up while the server writes must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    auto state = std::make_unique<State>();

    // Each start makes a new authority, so a client must load ca_file from this very server. The
    // authority's private key is not kept after start returns.
    Key ca_key(EVP_EC_gen("P-256"));
    state->key.reset(EVP_EC_gen("P-256"));
    if (!ca_key || !state->key)
        return fail(openssl_error("EVP_EC_gen"));
    auto ca = TRY(make_certificate(ca_key.get(), "Quillsong Test CA", nullptr, ca_key.get(), 1));
    state->cert = TRY(make_certificate(state->key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2));

    state->ca_path = state->dir / "test-ca.pem";
    FILE *out = std::fopen(state->ca_path.c_str(), "w");
    if (out == nullptr)
        return fail(fmt::format("could not write {}", state->ca_path.string()));
    const bool written = PEM_write_X509(out, ca.get()) == 1;
    std::fclose(out);
    if (!written)
        return fail(openssl_error("PEM_write_X509"));

    state->context.reset(SSL_CTX_new(TLS_server_method()));
    if (!state->context || SSL_CTX_use_certificate(state->context.get(), state->cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(state->context.get(), state->key.get()) != 1)
        return fail(openssl_error("server TLS context"));

    state->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof address;
    const int reuse = 1;
    // A fixed port must be usable again while connections of an earlier run linger.
    if (state->listen_fd >= 0 && port != 0)
        ::setsockopt(state->listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // Port 0 lets the system choose a free port; getsockname then writes the chosen number back
    // into address.
    if (state->listen_fd < 0 ||
        ::bind(state->listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(state->listen_fd, 64) != 0 ||
        ::getsockname(state->listen_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (state->listen_fd >= 0)
            ::close(state->listen_fd);
        return fail(fmt::format("could not listen on 127.0.0.1:{}: errno {}", port, errno));
    }
    state->port = ntohs(address.sin_port);

    // The thread may keep this pointer because moving the unique_ptr into the server does not move
    // the State itself.
    State *raw = state.get();
    auto acceptor = spawn_thread("https-test-accept", [raw] { raw->accept_loop(); });
    if (!acceptor) {
        ::close(state->listen_fd);
        return fail(std::string("could not start the accept thread"));
    }
    state->acceptor = std::move(*acceptor);
    return std::unique_ptr<HttpsTestServer>(new HttpsTestServer(std::move(state)));
}

void HttpsTestServer::add_file(const std::string &path, std::string contents) {
    std::lock_guard lock(m_state->mutex);
    // May be called while serving: replies under way hold the old string through their own
    // shared_ptr and finish with it.
    m_state->files[path] = std::make_shared<const std::string>(std::move(contents));
}

void HttpsTestServer::script(std::vector<HttpsReply> replies) {
    std::lock_guard lock(m_state->mutex);
    // Replaces whatever is left of an earlier script instead of adding to it.
    m_state->script.assign(replies.begin(), replies.end());
}

void HttpsTestServer::set_default_reply(HttpsReply reply) {
    std::lock_guard lock(m_state->mutex);
    m_state->default_reply = reply;
}

void HttpsTestServer::hold_at(const std::string &path, std::size_t offset) {
    std::lock_guard lock(m_state->mutex);
    // There is one hold at a time, and a second call replaces the first. Replies already waiting
    // go on waiting, since they only check whether a hold is set.
    m_state->hold.emplace(path, offset);
}

void HttpsTestServer::release_hold() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->hold.reset();
    }
    m_state->stopped_changed.notify_all();
}

void HttpsTestServer::drop_handshakes(std::size_t count) {
    std::lock_guard lock(m_state->mutex);
    // Sets the number still to drop; it does not add to an earlier one.
    m_state->handshakes_to_drop = count;
}

std::string HttpsTestServer::base_url() const {
    return fmt::format("https://127.0.0.1:{}", m_state->port);
}

int HttpsTestServer::port() const {
    return m_state->port;
}

const std::filesystem::path &HttpsTestServer::ca_file() const {
    return m_state->ca_path;
}

std::vector<HttpsRequestRecord> HttpsTestServer::requests() const {
    std::lock_guard lock(m_state->mutex);
    // Returns a copy, since handlers may still be adding records and byte counts.
    return m_state->requests;
}

std::size_t HttpsTestServer::connections() const {
    std::lock_guard lock(m_state->mutex);
    // Includes dropped handshakes and connections that never sent a full request, so it can exceed
    // the number of requests.
    return m_state->connections;
}

void HttpsTestServer::stop() {
    std::vector<WorkerThread> handlers;
    {
        std::lock_guard lock(m_state->mutex);
        // Makes a repeated call harmless, such as the destructor's after an explicit stop.
        if (m_state->stopping && m_state->listen_fd < 0)
            return;
        m_state->stopping = true;
        // Wakes handlers blocked in reads or writes.
        for (int socket : m_state->open_sockets)
            ::shutdown(socket, SHUT_RDWR);
    }
    m_state->stopped_changed.notify_all();
    // The accept thread is the only one that adds handlers, so it must end before the list is
    // taken.
    if (m_state->acceptor.joinable())
        m_state->acceptor.join();
    {
        std::lock_guard lock(m_state->mutex);
        handlers = std::move(m_state->handlers);
        if (m_state->listen_fd >= 0)
            ::close(m_state->listen_fd);
        m_state->listen_fd = -1;
    }
    // Joined without the lock, because a handler needs the mutex to remove its socket before it
    // can finish.
    for (WorkerThread &handler : handlers)
        handler.join();
}

} // namespace quillsong::testing
