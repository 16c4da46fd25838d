#pragma once

// The policy site: the privacy-policy pages "priv-policy/usr-reg/en/" and ".../jp/" and the logo
// each page shows from "qx-logo/qx-logo_QX_0.6.png" below it. The updater accepts a page only
// when one of its lines carries the policy marker. Built-in pages and logo are served unless a
// policy folder provides its own: POLICY/en/index.html, POLICY/jp/index.html,
// POLICY/en/qx-logo/qx-logo_QX_0.6.png and POLICY/jp/qx-logo/qx-logo_QX_0.6.png, each optional.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::server {

// What the updater looks for, within one line, to know the page is the genuine policy.
inline constexpr std::string_view kPolicyMarker = "content=\"QX user-reg privacy policy\"";
inline constexpr std::string_view kPolicyLogoPath = "qx-logo/qx-logo_QX_0.6.png";

struct PolicyDocument {
    std::string body;
    std::string contentType;
};

class PolicySite {
public:
    // `folder` empty: the built-in pages only.
    explicit PolicySite(std::filesystem::path folder = {});

    // The page of "en" or "jp"; none for any other language.
    std::optional<PolicyDocument> Page(std::string_view language) const;
    // The logo below the page of "en" or "jp"; none for any other language.
    std::optional<PolicyDocument> Logo(std::string_view language) const;

    // The pages of the policy folder that lack the marker, which the updater would refuse.
    std::vector<std::filesystem::path> PagesWithoutMarker() const;

private:
    std::optional<std::string> FromFolder(const std::filesystem::path& relative) const;

    std::filesystem::path m_folder;
};

} // namespace korvane::server
