// The login banner request.
#include "getLoginBanner.h"

#include <rapidjson/document.h>

#include "cliPrintStream.h"
#include "globals.h"
#include "utilsJsonParse.h"
#include "utilsTracing.h"

namespace cli {

GetLoginBanner::GetLoginBanner(HttpRequest& request, CliPrintStream& output) : request_(request), output_(output) {}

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
    rapidjson::Document reply;
    // The banner only greets: a reply that is not JSON (text that is not
    // UTF-8 included) or of another shape holds none, and the session goes
    // on. Where its parse stopped is traced.
    const utils::JsonParseResult parsed = utils::parseJson<utils::parseUtf8Only>(reply, buffer_.data(), buffer_.size());
    if (!parsed.ok()) {
        utils::traceUnreadableReply(parsed, buffer_.size());
        return true;
    }
    if (!reply.IsObject()) return true;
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
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos) end = text.size();
        // A line may end with a carriage return and a line feed, as text
        // written on Windows does: that return ends the line too. Any other
        // carriage return is the server's text, shown escaped.
        if (end > start && end < text.size() && text[end - 1] == '\r') --end;
        output_ << ServerText(text.substr(start, end - start)) << "\n";
        start = next;
    }
    output_.flush();
}

}  // namespace cli
