#pragma once

#include "core/cancel.hpp"
#include "core/command_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmor {

// Why a request got no usable response. The download job's retry rule rests on these kinds, so
// each libcurl failure is mapped onto one of them explicitly (http_client.cpp).
enum class HttpErrorKind {
    InvalidRequest, // the request cannot be made: a bad URL, a scheme other than http or https
    Connect,        // no connection: the name does not resolve, refused, unreachable, handshake cut
    Certificate,    // the server's certificate does not chain to the trusted roots, or is unfit
    TimedOut,       // no complete response head within the time-out
    Send,           // the connection failed while the request was sent or the head awaited
    Redirect,       // a redirect that cannot be followed: more than 10, or an unusable Location
    // The response head states its body's length in a way that cannot be trusted: Content-Length
    // values that differ, or one too large for 64 bits. The body is not read; like a failure
    // while a body is transferred, it is worth a retry.
    BodyLength,
    Canceled, // the client's cancel token was set while it waited for the head
    Other,
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    // The client's description, shown to the user inside "Network error: {}".
    std::string description;

    bool operator==(const HttpError&) const = default;
};

inline constexpr int HTTP_MAX_REDIRECTS = 10;
// The longest a wait of the client goes without a look at its cancel token.
inline constexpr std::chrono::milliseconds HTTP_CANCEL_CHECK_INTERVAL{100};

struct HttpClientOptions {
    // Bounds the wait for each response head (connecting, sending, status and headers) and, on
    // its own, each single read of a body; never the whole transfer.
    std::chrono::milliseconds timeout{std::chrono::seconds(90)};
    // The trusted roots as PEM text. Unset: the built-in roots. Tests hand in their own.
    std::optional<std::string> root_certificates;
    // Read at least every HTTP_CANCEL_CHECK_INTERVAL while the client waits for a head or for body
    // bytes; once it is set, the wait ends (HttpErrorKind::Canceled, or a read that fails with
    // Interrupted). The default token is never canceled.
    CancelToken cancel;
};

struct HttpRequest {
    std::string url;
    // The Authorization header's value. Sent to the request's origin (scheme, host and port)
    // only: a redirect to another origin drops it.
    std::optional<std::string> authorization;
    // Further headers, sent on every hop, as name and value.
    std::vector<std::pair<std::string, std::string>> headers;
};

class HttpClient;

// The response to a GET whose head has arrived: its status and headers, and its body as a
// stream. Belongs to the client that made it and must not outlive it; the client's next request
// releases it. Releasing a response whose body was not read to its end closes its connection.
class HttpResponse {
public:
    HttpResponse(HttpResponse&& other) noexcept;
    HttpResponse& operator=(HttpResponse&& other) noexcept;
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;
    ~HttpResponse();

    int status() const;
    // The value of the last header of this name (compared without regard to ASCII case), with
    // the blanks around it removed.
    std::optional<std::string> header(std::string_view name) const;
    // The body's exact length, when the response states it (a Content-Length without chunked
    // transfer coding).
    std::optional<std::uint64_t> content_length() const;
    // The URL that answered, after redirects.
    std::string url() const;

    // Reads the next body bytes into `buffer`, waiting at most the client's time-out for the
    // first of them; gives how many were read, 0 at the end of the body. A failure keeps
    // failing. Its kind tells what broke: TimedOut (no data within the time-out), UnexpectedEof
    // (the connection ended before the stated length), ConnectionReset (the connection failed
    // while receiving), Interrupted (the cancel token was set while it waited); Other for the
    // rest (such as a body the client cannot decode).
    [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> buffer);

private:
    friend class HttpClient;
    struct State;
    HttpResponse(State* state, std::uint64_t generation)
        : m_state(state), m_generation(generation) {}
    void release();

    State* m_state = nullptr;
    std::uint64_t m_generation = 0;
};

// A blocking HTTP/1.1 client for http and https URLs, on libcurl. TLS accepts a server only when
// its certificate chains to the client's roots (the built-in public roots unless the options
// name others; the system's store is never read). Redirects (301, 302, 303, 307, 308) are
// followed up to HTTP_MAX_REDIRECTS, always as GET. Proxies come from the proxy environment
// variables only (http_proxy, https_proxy, all_proxy, no_proxy, and their upper-case forms but
// HTTP_PROXY), as libcurl reads them. No description or read error of the client holds the user
// name or password of one of those settings, whatever its form, even where libcurl's message
// echoes the setting. One request at a time; used by one thread at a time.
class HttpClient {
public:
    // Fails when libcurl cannot set up a transfer handle.
    [[nodiscard]] static std::expected<HttpClient, HttpError> create(HttpClientOptions options);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Sends a GET and waits for the final response head. Any status is a response; only a
    // failure to get one is an error. A URL holding a control character (NUL included) is
    // refused as invalid. Releases the previous response of this client.
    [[nodiscard]] std::expected<HttpResponse, HttpError> get(const HttpRequest& request);

private:
    explicit HttpClient(std::unique_ptr<HttpResponse::State> state);
    std::unique_ptr<HttpResponse::State> m_state;
};

// A URL as it may stand in a message: the user-info (name and password) of every "scheme://"
// authority in the text replaced by "***", and control characters written as %XX, so that no
// message ever carries a password or an invisible byte. Works on any text, a URL that cannot be
// read included. Every message that names a URL puts it through here.
std::string redact_url(std::string_view text);

// "404 Not Found": the code, a blank and its reason phrase from RFC 9110, or "<unknown status
// code>" in place of the phrase for a code that has none there.
std::string http_status_text(int status);

} // namespace pelmor
