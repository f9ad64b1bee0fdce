// The login banner request.
#include "getLoginBanner.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <cstring>

#include "globals.h"
#include "utilsTracing.h"

namespace cli {

GetLoginBanner::GetLoginBanner(HttpRequest& request) : request_(request) {}

GetLoginBanner::~GetLoginBanner() = default;

void GetLoginBanner::request() {
    CLI_TRACE_SCOPE();
    const HttpHeaders headers{{"Accept", "application/json"}};
    buffer_.clear();
    buffer_.reserve(10240);
    const std::string path = std::string(loginBannerPath) + loginBannerInstance + loginBannerQuery +
                             loginBannerTextMember + "," + loginBannerEnabledMember;
    request_.get(path, headers, *this, traceHideDataIn);
}

bool GetLoginBanner::onResponseData(const char* bytes, std::size_t count) {
    try {
        buffer_.insert(buffer_.end(), bytes, bytes + count);
        return true;
    } catch (...) {
        return false;
    }
}

bool GetLoginBanner::onRequestComplete(std::int32_t status) {
    if (status / 100 != 2) return false;
    buffer_.push_back('\0');
    const std::string text(buffer_.data());
    rapidjson::Document reply;
    reply.Parse(text.c_str());
    if (reply.HasParseError() || !reply.IsObject()) return true;
    rapidjson::Value::ConstMemberIterator enabled = reply.FindMember(loginBannerEnabledMember);
    rapidjson::Value::ConstMemberIterator banner = reply.FindMember(loginBannerTextMember);
    if (enabled == reply.MemberEnd() || !enabled->value.IsTrue()) return true;
    if (banner == reply.MemberEnd() || !banner->value.IsString()) return true;
    banner_.assign(banner->value.GetString(), banner->value.GetStringLength());
    printLines(banner_);
    return true;
}

void GetLoginBanner::printLines(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::printf("%s\n", text.substr(start, end - start).c_str());
        start = end + 1;
    }
    // The client's own streams write to the same descriptor without stdio:
    // the banner must be out before anything they print after it.
    std::fflush(stdout);
}

}  // namespace cli
