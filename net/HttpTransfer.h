#pragma once

// One connection's worth of requests to the server: a libcurl easy handle with cookies kept in
// memory, a request body built as name=value text or as a multipart form, and the last response.

#include "net/Settings.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The body of the last response. data() is null when nothing was received; otherwise the byte
// after the last one is 0, so a text answer reads as a zero-terminated string.
class ResponseBuffer {
public:
    const unsigned char* data() const { return size() == 0 ? nullptr : m_bytes.data(); }
    std::uint32_t size() const {
        return static_cast<std::uint32_t>(m_bytes.empty() ? 0 : m_bytes.size() - 1);
    }
    std::string_view text() const {
        return {reinterpret_cast<const char*>(m_bytes.data()), size()};
    }
    // Appends a chunk; false when the body would exceed `limit` or memory runs out.
    bool Append(const char* chunk, std::size_t length, std::size_t limit);
    // Makes room for a body of `length` bytes at once (the length an answer announces), so that
    // a large answer is not copied again at each growth. Best effort: false changes nothing.
    void Reserve(std::size_t length);
    void Reset();

private:
    std::vector<unsigned char> m_bytes; // empty, or the body followed by one 0 byte
};

// Receives a response body instead of the in-memory buffer (a download streamed to the card).
class BodySink {
public:
    virtual ~BodySink() = default;
    // Takes the next bytes of the body; false stops the transfer, which then fails.
    virtual bool Write(const unsigned char* data, std::size_t size) = 0;
};

// Limits of every transfer. A silent or dead server must not hold the program for ever.
struct TransferOptions {
    std::chrono::seconds connectTimeout{30};
    std::chrono::seconds stallLimit{120};  // no data at all for this long fails the transfer
    std::size_t responseLimit = 64u << 20; // a larger body fails the transfer
};

// The options transfers open with unless told otherwise; set once at start-up.
void SetDefaultTransferOptions(const TransferOptions& options);
TransferOptions DefaultTransferOptions();
TransferOptions TransferOptionsFrom(const Settings& settings);

// Progress of a request: bytes expected and received down, expected and sent up. A nonzero
// return aborts the request.
using ProgressCallback = int (*)(void* data, std::int64_t downTotal, std::int64_t downNow,
                                 std::int64_t upTotal, std::int64_t upNow);

// Where a form part's content comes from: a file read while the request is sent (its name goes
// with it), or a text copied at once.
enum class FormContent { File, CopyContents };

// libcurl's result of a request: 0 for a completed exchange, whatever the HTTP status.
using TransferResult = int;

class HttpTransfer {
public:
    // The longest URL and parameter text, in bytes of their 8-bit forms.
    static constexpr std::size_t kMaxUrlBytes = 499;
    static constexpr std::size_t kMaxParamBytes = 8191;

    HttpTransfer() = default;
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // Creates the handle with the user agent and in-memory cookies; false when libcurl cannot.
    bool Open(const TransferOptions& options = DefaultTransferOptions());
    // Releases the handle, the response and the parameters; harmless when not open.
    void Close();
    bool IsOpen() const { return m_handle != nullptr; }

    // Sets the URL of the next requests from UTF-16 text (sent as UTF-8).
    void SetUrl(std::u16string_view url);
    // Sets the URL from a text already in its final 8-bit form (a URL received from the server).
    void SetUrl(std::string_view url);
    // Sends the next requests through the proxy; an empty text or one of 1023 or more UTF-8
    // bytes is ignored; of a list, the entry for plain HTTP is taken (SingleProxy). Without it
    // the requests go out directly, whatever the environment says.
    void SetProxy(std::u16string_view proxy);

    // Appends a ready name=value item, unencoded, joined to earlier ones by "&".
    void AppendParam(std::u16string_view item);
    // Appends name=, then each byte as two upper-case hexadecimal digits.
    void AppendEncodedParam(std::u16string_view name, const void* bytes, int count);
    void ClearParams() { m_params.clear(); }
    const std::u16string& Params() const { return m_params; }

    // Adds a part to the current transfer's multipart form; libcurl's code, 0 for success.
    static int AddFormPart(std::string_view name, FormContent kind, std::string_view value);

    // Calls `callback` with `data` while requests run.
    void EnableProgress(ProgressCallback callback, void* data);
    // While `*cancel` is true, a running request fails at once (null: never cancelled). The flag
    // may be set from any thread.
    void SetCancelFlag(const std::atomic<bool>* cancel) { m_cancel = cancel; }
    // Streams the next response bodies into `sink` (null: back to the in-memory buffer).
    void SetBodySink(BodySink* sink) { m_sink = sink; }

    // Sends the request (parameters as a form-encoded POST, else the form as a multipart POST,
    // else no body) and collects the answer. Nonzero when the exchange did not complete: also
    // when the URL or the parameters exceed their limits (then nothing is sent).
    TransferResult Perform();

    // The largest body the next requests may collect in memory (the transfer's options set it at
    // open); a larger one fails the request, and ResponseOverLimit() tells so afterwards.
    void SetResponseLimit(std::size_t limit) { m_responseLimit = limit; }
    std::size_t ResponseLimit() const { return m_responseLimit; }
    bool ResponseOverLimit() const { return m_overLimit; }

    void ResetResponse() { m_response.Reset(); }
    const ResponseBuffer& Response() const { return m_response; }
    // The HTTP status of the last response (0 when there was none).
    long ResponseCode() const;

private:
    static std::size_t Collect(char* chunk, std::size_t size, std::size_t count, void* self);
    static std::size_t Header(char* line, std::size_t size, std::size_t count, void* self);
    static int Progress(void* self, std::int64_t downTotal, std::int64_t downNow,
                        std::int64_t upTotal, std::int64_t upNow);
    void FreeForm();

    void* m_handle = nullptr;  // CURL*
    void* m_headers = nullptr; // curl_slist*
    void* m_form = nullptr;    // curl_mime*
    ResponseBuffer m_response;
    std::u16string m_params;
    std::string m_postBuffer; // the body libcurl reads while the request runs
    bool m_urlTooLong = false;
    std::size_t m_responseLimit = 0;
    bool m_overLimit = false;
    BodySink* m_sink = nullptr;
    const std::atomic<bool>* m_cancel = nullptr;
    ProgressCallback m_progress = nullptr;
    void* m_progressData = nullptr;
    std::chrono::steady_clock::duration m_stallLimit{};
    std::chrono::steady_clock::time_point m_lastActivity{};
    std::int64_t m_lastDownNow = 0;
    std::int64_t m_lastUpNow = 0;
};

// The transfer that form parts and the log upload work on; null when none is set.
HttpTransfer* CurrentTransfer();
void SetCurrentTransfer(HttpTransfer* transfer);

} // namespace korvane
