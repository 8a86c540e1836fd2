#include "catalogue/http_client.hpp"

#include "catalogue/builtin_roots.hpp"
#include "core/text.hpp"
#include "platform/environment.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <curl/curl.h>
#include <mutex>

namespace pelmor {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's process-wide set-up, done once before the first handle.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "90 seconds", "1 second" or "250 ms".
std::string describe_duration(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
    return std::to_string(ms) + " ms";
}

// The scheme, host and port of a URL, as libcurl reads it; nothing when it cannot be read.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> url_origin(const std::string& url) {
    CURLU* handle = curl_url();
    if (handle == nullptr)
        return std::nullopt;
    std::optional<Origin> origin;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            origin = Origin{ascii_lowercase(scheme), ascii_lowercase(host), port};
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(handle);
    return origin;
}

bool is_http_scheme(const std::optional<Origin>& origin) {
    return origin && (origin->scheme == "http" || origin->scheme == "https");
}

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), is_control);
}

// Appends `text` with its control characters written as %XX.
void append_visible(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        if (!is_control(c)) {
            out += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
}

// The proxy settings that libcurl reads from the environment for an http or https URL.
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY"};

// Secrets shorter than this are hidden only where no letter or digit touches them.
constexpr std::size_t kShortSecretLength = 4;

bool is_scheme(std::string_view text) {
    if (text.empty() || is_ascii_digit(text.front()) || !is_ascii_alphanumeric(text.front()))
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.';
    });
}

// The pieces of a proxy setting that would give its credentials away, as libcurl may echo them:
// the user-info, the name (up to the first ":") and the password, each as written and
// percent-decoded. libcurl echoes a setting it cannot use exactly as written, and a setting may
// hold a blank, a quote, an "@", a ":" or a "/" anywhere, so every "@" is taken for a possible end
// of the user-info, counted both from the setting's start and from after its first "://".
void add_proxy_secrets(std::string_view setting, std::vector<std::string>& secrets) {
    // A "scheme://" in front is not part of the user-info; anything else before "://" may be.
    std::vector<std::size_t> starts;
    const std::size_t scheme_end = setting.find("://");
    if (scheme_end == std::string_view::npos || !is_scheme(setting.substr(0, scheme_end)))
        starts.push_back(0);
    if (scheme_end != std::string_view::npos)
        starts.push_back(scheme_end + 3);
    for (const std::size_t start : starts) {
        for (std::size_t at = setting.find('@', start); at != std::string_view::npos;
             at = setting.find('@', at + 1)) {
            const std::string_view user_info = setting.substr(start, at - start);
            const std::size_t colon = user_info.find(':');
            for (const std::string_view piece :
                 {user_info, user_info.substr(0, colon),
                  colon == std::string_view::npos ? std::string_view()
                                                  : user_info.substr(colon + 1)}) {
                if (piece.empty())
                    continue;
                secrets.emplace_back(piece);
                secrets.push_back(percent_decode(piece));
            }
        }
    }
}

// The credentials of every proxy setting in the environment, longest first.
std::vector<std::string> proxy_secrets() {
    std::vector<std::string> secrets;
    for (const char* name : kProxyVariables) {
        if (const auto setting = environment_variable(name))
            add_proxy_secrets(*setting, secrets);
    }
    std::erase(secrets, std::string());
    std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
    return secrets;
}

bool is_alnum_at(std::string_view text, std::size_t at) {
    return at < text.size() && is_ascii_alphanumeric(text[at]);
}

// `text` with every piece that may give a secret away replaced by "***": each occurrence of a
// secret, and a beginning of a secret that ends the text, which is how a setting stands in a
// message that libcurl cut short (it writes its messages into a buffer of CURL_ERROR_SIZE bytes).
// The pieces are found in the text as it is and then hidden together, so that pieces that overlap
// are hidden whole. A short piece is hidden only where it stands apart from letters and digits: a
// one-letter password must not take every such letter out of the message, while the setting as
// libcurl echoes it sets its credentials apart with ":", "@", "/" or a quote.
std::string hide_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    if (secrets.empty())
        return std::string(text);
    std::vector<bool> hidden(text.size(), false);
    for (std::size_t at = 0; at < text.size(); ++at) {
        const std::string_view rest = text.substr(at);
        const bool after_alnum = at > 0 && is_alnum_at(text, at - 1);
        for (const std::string& secret : secrets) {
            std::size_t length = 0;
            if (rest.starts_with(secret))
                length = secret.size();
            else if (secret.starts_with(rest))
                length = rest.size();
            if (length == 0)
                continue;
            if (length < kShortSecretLength && (after_alnum || is_alnum_at(text, at + length)))
                continue;
            std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(at), length, true);
        }
    }
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (!hidden[at])
            out += text[at];
        else if (at == 0 || !hidden[at - 1])
            out += "***";
    }
    return out;
}

// A text from libcurl as it may stand in a message: without the credentials of a proxy setting,
// which libcurl echoes when it cannot use one, and put through redact_url.
std::string curl_text(std::string_view text) {
    return redact_url(hide_secrets(text, proxy_secrets()));
}

// Why a response head's Content-Length cannot be trusted, if it cannot: values (several header
// lines, or a comma-separated list) that differ, that are no number, or that do not fit libcurl's
// signed 64-bit length. With a Transfer-Encoding the length is not used, so it is not judged.
std::optional<std::string>
content_length_fault(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::optional<std::string_view> stated;
    for (const auto& [name, value] : headers) {
        if (name == "transfer-encoding")
            return std::nullopt;
    }
    for (const auto& [name, value] : headers) {
        if (name != "content-length")
            continue;
        std::string_view rest = value;
        for (;;) {
            const std::size_t comma = rest.find(',');
            std::string_view piece = rest.substr(0, comma);
            while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
                piece.remove_prefix(1);
            while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
                piece.remove_suffix(1);
            std::int64_t length = 0;
            const auto [end, error] =
                std::from_chars(piece.data(), piece.data() + piece.size(), length);
            if (piece.empty() || piece.front() == '-' || error != std::errc() ||
                end != piece.data() + piece.size())
                return error == std::errc::result_out_of_range
                           ? "invalid response: Content-Length " + std::string(piece) +
                                 " is too large"
                           : "invalid response: Content-Length \"" + std::string(piece) +
                                 "\" is not a number";
            // Leading zeros do not make another value.
            const std::size_t digits = std::min(piece.find_first_not_of('0'), piece.size() - 1);
            piece.remove_prefix(digits);
            if (stated && *stated != piece)
                return "invalid response: Content-Length values differ (" + std::string(*stated) +
                       " and " + std::string(piece) + ")";
            stated = piece;
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    return std::nullopt;
}

} // namespace

// Everything one client holds: its libcurl handles, reused from request to request so that
// connections are kept, and the state of the transfer in progress, which libcurl's callbacks fill
// in. Lives on the heap so that the callbacks' pointer to it stays valid when the client moves.
struct HttpResponse::State {
    HttpClientOptions options;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // The transfer in progress, if any; `generation` tells a released response from the current.
    std::uint64_t generation = 0;
    bool active = false;
    curl_slist* header_list = nullptr;
    std::string url;

    // The response head as the header callback collects it. A head is complete at the blank
    // line after a final (non-1xx) status line; later lines are trailers and are not kept.
    bool head_complete = false;
    std::vector<std::pair<std::string, std::string>> headers;

    // The body: the write callback copies into `destination` (the caller's buffer during a
    // read), keeps at most one callback's remainder in `overflow`, and pauses the transfer when
    // neither has room, so the client never holds more than that.
    std::span<char> destination;
    std::size_t filled = 0;
    std::string overflow;
    std::size_t overflow_start = 0;
    bool paused = false;

    // Why the final head's Content-Length was refused; the transfer was aborted at the head.
    std::optional<std::string> length_fault;

    // The transfer's end: libcurl's result once it reported it.
    bool done = false;
    CURLcode result = CURLE_OK;
    // The error a failed body read keeps giving.
    std::optional<IoError> body_error;

    ~State() {
        end_transfer();
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        if (multi != nullptr)
            curl_multi_cleanup(multi);
    }

    // Aborts or finishes the transfer in progress and forgets its state.
    void end_transfer() {
        if (active)
            curl_multi_remove_handle(multi, easy);
        active = false;
        curl_slist_free_all(header_list);
        header_list = nullptr;
        head_complete = false;
        headers.clear();
        destination = {};
        filled = 0;
        overflow.clear();
        overflow_start = 0;
        paused = false;
        done = false;
        result = CURLE_OK;
        length_fault.reset();
        body_error.reset();
        error_buffer[0] = '\0';
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<State*>(self)->header_line(std::string_view(data, size * count));
    }

    std::size_t header_line(std::string_view line) {
        const std::size_t consumed = line.size();
        if (head_complete)
            return consumed;
        if (line.starts_with("HTTP/")) {
            headers.clear(); // an interim (1xx) or a new response's status line
            return consumed;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty()) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            if (status < 200)
                return consumed;
            // A length that cannot be trusted aborts the transfer here, before any body byte is
            // taken, and libcurl closes the connection rather than keep it for another request.
            if (!is_redirect_status(static_cast<int>(status))) {
                length_fault = content_length_fault(headers);
                if (length_fault)
                    return 0;
            }
            head_complete = true;
            return consumed;
        }
        const auto trim = [](std::string_view text) {
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
                text.remove_prefix(1);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
                text.remove_suffix(1);
            return text;
        };
        if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            // An obsolete folded line continues the previous header's value.
            headers.back().second += ' ';
            headers.back().second += trim(line);
            return consumed;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return consumed;
        headers.emplace_back(ascii_lowercase(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
        return consumed;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<State*>(self)->body_bytes(data, size * count);
    }

    std::size_t body_bytes(const char* data, std::size_t length) {
        const std::size_t room = destination.size() - filled;
        if (room == 0 && overflow_start < overflow.size()) {
            paused = true;
            return CURL_WRITEFUNC_PAUSE; // libcurl keeps these bytes and offers them again
        }
        const std::size_t copied = std::min(room, length);
        if (copied > 0)
            std::memcpy(destination.data() + filled, data, copied);
        filled += copied;
        overflow.assign(data + copied, length - copied);
        overflow_start = 0;
        return length;
    }

    // Runs libcurl's transfers once and notes the end of ours.
    void perform() {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                done = true;
                result = message->data.result;
            }
        }
    }

    // Waits for socket activity, at most until `deadline` and never longer than the cancel
    // token may go unread.
    void wait_until(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int wait_ms = static_cast<int>(
            std::clamp<std::int64_t>(left.count(), 0, HTTP_CANCEL_CHECK_INTERVAL.count()));
        int ready = 0;
        curl_multi_poll(multi, nullptr, 0, wait_ms, &ready);
    }

    // libcurl's message, which may name a URL or echo a proxy setting from the environment.
    std::string curl_description(CURLcode code) const {
        return curl_text(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code));
    }

    // The error of a transfer that ended before its final head.
    HttpError head_error(CURLcode code) const {
        if (length_fault)
            return HttpError{HttpErrorKind::BodyLength, *length_fault};
        HttpErrorKind kind = HttpErrorKind::Other;
        switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_LOGIN_DENIED:
            kind = HttpErrorKind::InvalidRequest;
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR: // the handshake broke off
        case CURLE_PROXY:
            kind = HttpErrorKind::Connect;
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            kind = HttpErrorKind::Certificate;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            kind = HttpErrorKind::TimedOut;
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            kind = HttpErrorKind::Send;
            break;
        default:
            break;
        }
        return HttpError{kind, curl_description(code)};
    }

    // The error of a transfer that ended while its body was read.
    IoError body_failure(CURLcode code) const {
        IoErrorKind kind = IoErrorKind::Other;
        switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            kind = IoErrorKind::TimedOut;
            break;
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            kind = IoErrorKind::UnexpectedEof;
            break;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_SSL_CONNECT_ERROR:
            kind = IoErrorKind::ConnectionReset;
            break;
        default:
            break;
        }
        return IoError::with_message(kind, curl_description(code));
    }

    // Starts a GET of `url` with the given headers.
    std::optional<HttpError> start(const std::string& target,
                                   const std::optional<std::string>& authorization,
                                   const std::vector<std::pair<std::string, std::string>>& extra) {
        end_transfer();
        ++generation;
        url = target;
        for (const auto& [name, value] : extra) {
            if (name.find_first_of(":\r\n") != std::string::npos ||
                value.find_first_of("\r\n") != std::string::npos)
                return HttpError{HttpErrorKind::InvalidRequest, "invalid header " + name};
            header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
        }
        if (authorization) {
            if (authorization->find_first_of("\r\n") != std::string::npos)
                return HttpError{HttpErrorKind::InvalidRequest, "invalid Authorization header"};
            header_list =
                curl_slist_append(header_list, ("Authorization: " + *authorization).c_str());
        }
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
        const auto connect_ms = static_cast<long>(options.timeout.count());
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(connect_ms, 1L));
        if (curl_multi_add_handle(multi, easy) != CURLM_OK)
            return HttpError{HttpErrorKind::Other, "cannot start the request"};
        active = true;
        return std::nullopt;
    }

    // Drives the transfer until its final head has arrived, the transfer failed, or the
    // time-out passed.
    std::optional<HttpError> await_head() {
        const auto deadline = Clock::now() + options.timeout;
        for (;;) {
            perform();
            if (head_complete)
                return std::nullopt;
            if (done)
                return head_error(result == CURLE_OK ? CURLE_GOT_NOTHING : result);
            if (options.cancel.is_canceled())
                return HttpError{HttpErrorKind::Canceled, "the request was canceled"};
            if (Clock::now() >= deadline)
                return HttpError{HttpErrorKind::TimedOut,
                                 "operation timed out: no response within " +
                                     describe_duration(options.timeout)};
            wait_until(deadline);
        }
    }

    std::expected<std::size_t, IoError> read(std::span<char> buffer) {
        if (body_error)
            return std::unexpected(*body_error);
        if (buffer.empty())
            return 0;
        destination = buffer;
        filled = 0;
        if (overflow_start < overflow.size()) {
            const std::size_t copied = std::min(buffer.size(), overflow.size() - overflow_start);
            std::memcpy(buffer.data(), overflow.data() + overflow_start, copied);
            overflow_start += copied;
            destination = {};
            return copied;
        }
        if (paused) {
            paused = false;
            curl_easy_pause(easy, CURLPAUSE_CONT); // may hand over the kept bytes at once
        }
        const auto deadline = Clock::now() + options.timeout;
        while (filled == 0 && !done) {
            perform();
            if (filled > 0 || done)
                break;
            if (options.cancel.is_canceled()) {
                destination = {};
                body_error =
                    IoError::with_message(IoErrorKind::Interrupted, "the transfer was canceled");
                return std::unexpected(*body_error);
            }
            if (Clock::now() >= deadline) {
                destination = {};
                body_error = IoError::with_message(
                    IoErrorKind::TimedOut, "operation timed out: no body data received for " +
                                               describe_duration(options.timeout));
                return std::unexpected(*body_error);
            }
            wait_until(deadline);
        }
        destination = {};
        if (filled > 0)
            return filled;
        if (result != CURLE_OK) {
            body_error = body_failure(result);
            return std::unexpected(*body_error);
        }
        return 0;
    }
};

HttpResponse::HttpResponse(HttpResponse&& other) noexcept
    : m_state(std::exchange(other.m_state, nullptr)), m_generation(other.m_generation) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::exchange(other.m_state, nullptr);
        m_generation = other.m_generation;
    }
    return *this;
}

HttpResponse::~HttpResponse() {
    release();
}

void HttpResponse::release() {
    if (m_state != nullptr && m_state->generation == m_generation)
        m_state->end_transfer();
    m_state = nullptr;
}

int HttpResponse::status() const {
    long status = 0;
    curl_easy_getinfo(m_state->easy, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string wanted = ascii_lowercase(name);
    for (auto it = m_state->headers.rbegin(); it != m_state->headers.rend(); ++it) {
        if (it->first == wanted)
            return it->second;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
    if (header("transfer-encoding"))
        return std::nullopt;
    curl_off_t length = -1;
    if (curl_easy_getinfo(m_state->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

std::string HttpResponse::url() const {
    return m_state->url;
}

std::expected<std::size_t, IoError> HttpResponse::read(std::span<char> buffer) {
    if (m_state == nullptr || m_state->generation != m_generation)
        return std::unexpected(
            IoError::with_message(IoErrorKind::Other, "the response was already released"));
    return m_state->read(buffer);
}

std::expected<HttpClient, HttpError> HttpClient::create(HttpClientOptions options) {
    init_curl_once();
    auto state = std::make_unique<HttpResponse::State>();
    state->options = std::move(options);
    if (state->options.timeout <= std::chrono::milliseconds::zero())
        state->options.timeout = std::chrono::milliseconds(1);
    state->multi = curl_multi_init();
    state->easy = curl_easy_init();
    if (state->multi == nullptr || state->easy == nullptr)
        return std::unexpected(HttpError{HttpErrorKind::Other, "cannot create an HTTP client"});

    CURL* easy = state->easy;
    const std::string_view roots = state->options.root_certificates
                                       ? std::string_view(*state->options.root_certificates)
                                       : builtin_root_certificates();
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
    bool ok = curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error_buffer) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK;
    // Redirects are followed by get() itself, so that it decides where credentials go.
    ok = ok && curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    // Only the roots given here: no CA file or folder of the system, no native store.
    ok = ok && curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr)) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
    ok =
        ok && curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr)) == CURLE_OK;
    ok =
        ok && curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpResponse::State::on_header) ==
                   CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get()) == CURLE_OK;
    ok = ok &&
         curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpResponse::State::on_body) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get()) == CURLE_OK;
    if (!ok)
        return std::unexpected(HttpError{HttpErrorKind::Other, "cannot set up the HTTP client: " +
                                                                   curl_text(state->error_buffer)});
    return HttpClient(std::move(state));
}

HttpClient::HttpClient(std::unique_ptr<HttpResponse::State> state) : m_state(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpError> HttpClient::get(const HttpRequest& request) {
    HttpResponse::State& state = *m_state;
    std::string url = request.url;
    // libcurl reads the URL up to its first NUL, and a control character is no part of a URL.
    std::optional<Origin> origin = has_control_character(url) ? std::nullopt : url_origin(url);
    if (!is_http_scheme(origin))
        return std::unexpected(HttpError{HttpErrorKind::InvalidRequest,
                                         "invalid or unsupported URL: " + redact_url(url)});
    const std::optional<Origin> first_origin = origin;
    for (int redirects = 0;; ++redirects) {
        // Credentials go only to the origin they were given for.
        const bool same_origin = origin == first_origin;
        if (auto failed = state.start(url, same_origin ? request.authorization : std::nullopt,
                                      request.headers))
            return std::unexpected(*failed);
        if (auto failed = state.await_head()) {
            state.end_transfer();
            return std::unexpected(*failed);
        }
        HttpResponse response(&state, state.generation);
        if (!is_redirect_status(response.status()) || !response.header("location"))
            return response;

        if (redirects == HTTP_MAX_REDIRECTS)
            return std::unexpected(
                HttpError{HttpErrorKind::Redirect, "too many redirects (more than " +
                                                       std::to_string(HTTP_MAX_REDIRECTS) +
                                                       ") from " + redact_url(request.url)});
        char* next = nullptr;
        curl_easy_getinfo(state.easy, CURLINFO_REDIRECT_URL, &next);
        std::optional<Origin> next_origin = next ? url_origin(next) : std::nullopt;
        if (next == nullptr || !is_http_scheme(next_origin))
            return std::unexpected(HttpError{
                HttpErrorKind::Redirect, "cannot follow the redirect from " + redact_url(url) +
                                             " to " + redact_url(*response.header("location"))});
        url = next;
        origin = next_origin;
    }
}

std::string redact_url(std::string_view text) {
    // Where a URL's authority may begin: after "//". What follows up to a blank or a quote is
    // taken as one URL, and everything in it up to its last "@" is taken
    // for user-info. That hides more than the authority when a path or query holds an "@", but
    // never a password, even one with a "/" or "?" in it, in a URL that cannot be parsed.
    constexpr std::string_view kUrlEnd = " \"'<>";
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t slashes = text.find("//", at);
        if (slashes == std::string_view::npos) {
            append_visible(out, text.substr(at));
            break;
        }
        const std::size_t start = slashes + 2;
        append_visible(out, text.substr(at, start - at));
        std::size_t end = start;
        while (end < text.size() && kUrlEnd.find(text[end]) == std::string_view::npos)
            ++end;
        std::string_view rest = text.substr(start, end - start);
        if (const std::size_t last_at = rest.rfind('@'); last_at != std::string_view::npos) {
            out += "***";
            rest.remove_prefix(last_at);
        }
        append_visible(out, rest);
        at = end;
    }
    return out;
}

std::string http_status_text(int status) {
    // The status codes that RFC 9110 defines, with their reason phrases (306 and 418 are
    // reserved there and have none).
    static constexpr std::pair<int, std::string_view> kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {426, "Upgrade Required"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
    };
    for (const auto& [code, phrase] : kPhrases) {
        if (code == status)
            return std::to_string(status) + " " + std::string(phrase);
    }
    return std::to_string(status) + " <unknown status code>";
}

} // namespace pelmor
