#pragma once

// The server's scripts and the policy site's pages, each below its base URL.

#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::string_view kUpdateScript = "script/update.php";
inline constexpr std::string_view kGetScript = "script/get.php";
inline constexpr std::string_view kRegisterScript = "script/register.php";
inline constexpr std::string_view kManualScript = "script/manual.php";
inline constexpr std::string_view kLogSetDirScript = "script/logsetdir.php";
inline constexpr std::string_view kLogUploadScript = "script/logupload.php";
inline constexpr std::string_view kPolicyPageJapanese = "priv-policy/usr-reg/jp/";
inline constexpr std::string_view kPolicyPageEnglish = "priv-policy/usr-reg/en/";
inline constexpr std::string_view kPolicyLogo = "qx-logo/qx-logo_QX_0.6.png";

// The user agent every request carries.
inline constexpr const char* kUserAgent = "orvik-updater/1.0";

// The base URL (ending in "/") followed by the path.
inline std::string EndpointUrl(std::string_view baseUrl, std::string_view path) {
    std::string url(baseUrl);
    url += path;
    return url;
}

} // namespace korvane
