#include "net/HttpTransfer.h"

#include "net/Endpoints.h"
#include "net/ProxyDiscovery.h"
#include "text/Utf.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>

namespace korvane {

namespace {

// libcurl's global set-up and clean-up must never run on two threads at once.
std::mutex g_globalMutex;

std::mutex g_optionsMutex;
TransferOptions g_defaultOptions;

std::atomic<HttpTransfer*> g_currentTransfer{nullptr};

static_assert(std::is_same_v<curl_off_t, std::int64_t>,
              "the progress callback passes libcurl's byte counts through unchanged");

CURL* Easy(void* handle) {
    return static_cast<CURL*>(handle);
}

constexpr std::size_t kProxyBufferBytes = 1024;

} // namespace

bool ResponseBuffer::Append(const char* chunk, std::size_t length, std::size_t limit) {
    if (length > limit || size() > limit - length) {
        return false;
    }
    try {
        if (m_bytes.empty()) {
            m_bytes.push_back(0);
        }
        m_bytes.insert(m_bytes.end() - 1, chunk, chunk + length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void ResponseBuffer::Reserve(std::size_t length) {
    try {
        m_bytes.reserve(length + 1);
    } catch (const std::exception&) {
        // Grown as the bytes come instead.
    }
}

void ResponseBuffer::Reset() {
    m_bytes.clear();
    m_bytes.shrink_to_fit();
}

void SetDefaultTransferOptions(const TransferOptions& options) {
    std::lock_guard lock(g_optionsMutex);
    g_defaultOptions = options;
}

TransferOptions DefaultTransferOptions() {
    std::lock_guard lock(g_optionsMutex);
    return g_defaultOptions;
}

TransferOptions TransferOptionsFrom(const Settings& settings) {
    TransferOptions options;
    options.connectTimeout = settings.connectTimeout;
    options.stallLimit = settings.stallLimit;
    return options;
}

HttpTransfer* CurrentTransfer() {
    return g_currentTransfer.load();
}

void SetCurrentTransfer(HttpTransfer* transfer) {
    g_currentTransfer.store(transfer);
}

HttpTransfer::~HttpTransfer() {
    Close();
}

bool HttpTransfer::Open(const TransferOptions& options) {
    Close();
    {
        std::lock_guard lock(g_globalMutex);
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
            return false;
        }
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        std::lock_guard lock(g_globalMutex);
        curl_global_cleanup();
        return false;
    }
    m_handle = curl;
    m_responseLimit = options.responseLimit;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpTransfer::Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    // An empty cookie file name switches cookie handling on without reading any file.
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    // No proxy unless the operation sets the one discovery found: libcurl would otherwise take
    // one from http_proxy behind the program's back.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Larger receive chunks: fewer calls into the collector and fewer writes to the card.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
    // Time limits must not rely on signals: transfers run on worker threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(options.connectTimeout.count()));
    // The stall limit is timed from the last byte moved, in the progress callback, which libcurl
    // calls about once a second even while nothing arrives. (libcurl's own low-speed check
    // averages over a window and lets a silent server run well past the limit.)
    m_stallLimit = options.stallLimit;
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // Header lines count as data received too (the progress counts only the body).
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpTransfer::Header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    // Without this libcurl asks before sending a large body and waits a second for a server
    // that never answers "100 Continue".
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    m_headers = headers;
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    m_response.Reset();
    m_params.clear();
    m_urlTooLong = false;
    return true;
}

void HttpTransfer::Close() {
    if (m_handle == nullptr) {
        return;
    }
    if (CurrentTransfer() == this) {
        SetCurrentTransfer(nullptr);
    }
    FreeForm();
    curl_easy_cleanup(Easy(m_handle));
    m_handle = nullptr;
    curl_slist_free_all(static_cast<curl_slist*>(m_headers));
    m_headers = nullptr;
    {
        std::lock_guard lock(g_globalMutex);
        curl_global_cleanup();
    }
    m_response.Reset();
    m_params.clear();
    m_postBuffer.clear();
    m_sink = nullptr;
    m_progress = nullptr;
    m_progressData = nullptr;
}

void HttpTransfer::SetUrl(std::u16string_view url) {
    SetUrl(std::string_view(Utf16ToUtf8(url)));
}

void HttpTransfer::SetUrl(std::string_view url) {
    if (m_handle == nullptr) {
        return;
    }
    // A URL over the limit is refused, not cut: the next request fails without being sent.
    m_urlTooLong = url.size() > kMaxUrlBytes;
    if (m_urlTooLong) {
        return;
    }
    const std::string copy(url); // libcurl copies it in turn
    curl_easy_setopt(Easy(m_handle), CURLOPT_URL, copy.c_str());
}

void HttpTransfer::SetProxy(std::u16string_view proxy) {
    if (m_handle == nullptr || proxy.empty()) {
        return;
    }
    const std::string text = Utf16ToUtf8(proxy);
    // The proxy text must fit a 1024-byte buffer that also holds the terminating 0 within its
    // first 1023 bytes; a longer text is ignored and the request goes out directly.
    if (text.size() >= kProxyBufferBytes - 1) {
        return;
    }
    // libcurl takes one proxy: of a list, the entry for plain HTTP.
    const std::string single = Utf16ToUtf8(SingleProxy(proxy));
    curl_easy_setopt(Easy(m_handle), CURLOPT_PROXY, single.c_str());
}

void HttpTransfer::AppendParam(std::u16string_view item) {
    if (!m_params.empty()) {
        m_params += u'&';
    }
    m_params += item;
}

void HttpTransfer::AppendEncodedParam(std::u16string_view name, const void* bytes, int count) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string item(name);
    item += u'=';
    const auto* byte = static_cast<const unsigned char*>(bytes);
    for (int i = 0; i < count; ++i) {
        item += kHex[byte[i] >> 4];
        item += kHex[byte[i] & 0x0F];
    }
    AppendParam(item);
}

int HttpTransfer::AddFormPart(std::string_view name, FormContent kind, std::string_view value) {
    HttpTransfer* transfer = CurrentTransfer();
    if (transfer == nullptr || transfer->m_handle == nullptr) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    if (transfer->m_form == nullptr) {
        transfer->m_form = curl_mime_init(Easy(transfer->m_handle));
        if (transfer->m_form == nullptr) {
            return CURLE_OUT_OF_MEMORY;
        }
    }
    curl_mimepart* part = curl_mime_addpart(static_cast<curl_mime*>(transfer->m_form));
    if (part == nullptr) {
        return CURLE_OUT_OF_MEMORY;
    }
    const std::string nameText(name);
    const std::string valueText(value);
    CURLcode code = curl_mime_name(part, nameText.c_str());
    if (code == CURLE_OK) {
        // A file part is read while the request is sent and carries the file's name.
        code = kind == FormContent::File
                   ? curl_mime_filedata(part, valueText.c_str())
                   : curl_mime_data(part, valueText.c_str(), CURL_ZERO_TERMINATED);
    }
    return code;
}

void HttpTransfer::EnableProgress(ProgressCallback callback, void* data) {
    if (m_handle == nullptr) {
        return;
    }
    m_progress = callback;
    m_progressData = data;
}

TransferResult HttpTransfer::Perform() {
    if (m_handle == nullptr) {
        return CURLE_FAILED_INIT;
    }
    CURL* curl = Easy(m_handle);
    TransferResult result = CURLE_OK;
    if (!m_params.empty()) {
        std::string body = Utf16ToUtf8(m_params);
        if (body.size() > kMaxParamBytes) {
            result = CURLE_BAD_FUNCTION_ARGUMENT;
        } else {
            // libcurl reads the body from this buffer while the request runs; it stays unchanged
            // until the next request.
            m_postBuffer = std::move(body);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, m_postBuffer.c_str());
        }
    } else if (m_form != nullptr) {
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, static_cast<curl_mime*>(m_form));
    }
    if (m_urlTooLong) {
        result = CURLE_URL_MALFORMAT;
    }
    ResetResponse();
    m_overLimit = false;
    if (result == CURLE_OK) {
        m_lastActivity = std::chrono::steady_clock::now();
        m_lastDownNow = 0;
        m_lastUpNow = 0;
        result = curl_easy_perform(curl);
    }
    FreeForm();
    return result;
}

long HttpTransfer::ResponseCode() const {
    long code = 0;
    if (m_handle != nullptr) {
        curl_easy_getinfo(Easy(m_handle), CURLINFO_RESPONSE_CODE, &code);
    }
    return code;
}

void HttpTransfer::FreeForm() {
    if (m_form == nullptr) {
        return;
    }
    curl_easy_setopt(Easy(m_handle), CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
    curl_mime_free(static_cast<curl_mime*>(m_form));
    m_form = nullptr;
}

std::size_t HttpTransfer::Collect(char* chunk, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<HttpTransfer*>(self);
    const std::size_t length = size * count;
    if (transfer->m_sink != nullptr) {
        return transfer->m_sink->Write(reinterpret_cast<const unsigned char*>(chunk), length)
                   ? length
                   : 0;
    }
    if (transfer->m_response.size() == 0) {
        // Room for what the answer announces, within the limit (a longer one fails anyway).
        curl_off_t announced = -1;
        if (curl_easy_getinfo(Easy(transfer->m_handle), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                              &announced) == CURLE_OK &&
            announced > 0 && static_cast<std::uint64_t>(announced) <= transfer->m_responseLimit) {
            transfer->m_response.Reserve(static_cast<std::size_t>(announced));
        }
    }
    // A body over the limit, or one memory cannot hold, fails the transfer: a body missing
    // part of its bytes must never pass for a complete answer.
    if (transfer->m_response.Append(chunk, length, transfer->m_responseLimit)) {
        return length;
    }
    transfer->m_overLimit = transfer->m_response.size() + length > transfer->m_responseLimit;
    return 0;
}

std::size_t HttpTransfer::Header(char*, std::size_t size, std::size_t count, void* self) {
    static_cast<HttpTransfer*>(self)->m_lastActivity = std::chrono::steady_clock::now();
    return size * count;
}

int HttpTransfer::Progress(void* self, std::int64_t downTotal, std::int64_t downNow,
                           std::int64_t upTotal, std::int64_t upNow) {
    auto* transfer = static_cast<HttpTransfer*>(self);
    if (transfer->m_cancel != nullptr && transfer->m_cancel->load()) {
        return 1; // the user gave up waiting
    }
    const auto now = std::chrono::steady_clock::now();
    if (downNow != transfer->m_lastDownNow || upNow != transfer->m_lastUpNow) {
        transfer->m_lastDownNow = downNow;
        transfer->m_lastUpNow = upNow;
        transfer->m_lastActivity = now;
    } else if (now - transfer->m_lastActivity > transfer->m_stallLimit) {
        return 1; // a stall: the transfer fails
    }
    if (transfer->m_progress == nullptr) {
        return 0;
    }
    return transfer->m_progress(transfer->m_progressData, downTotal, downNow, upTotal, upNow);
}

} // namespace korvane
