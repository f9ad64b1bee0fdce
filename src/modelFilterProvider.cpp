#include "modelFilterProvider.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "exceptions.h"
#include "httpRequest.h"
#include "messageCatalogue.h"
#include "utils.h"
#include "utilsJsonParse.h"
#include "utilsTracing.h"

namespace cli {

namespace {

// A name lookup answers with identifiers and names only; a reply larger than
// this is no answer to it.
constexpr std::size_t lookupReplyLimit = 4 * 1024 * 1024;

class LookupReply : public HttpResponseDataHandlerBase {
public:
    bool onResponseData(const char* bytes, std::size_t count) override {
        if (count > lookupReplyLimit - body.size()) {
            tooLarge = true;
            return false;
        }
        body.append(bytes, count);
        return true;
    }

    std::string body;
    bool tooLarge = false;
};

[[noreturn]] void throwMalformed() { throw ServerException(Message(msgMalformedResponse).format()); }

// The identifier as text: the server sends numbers or strings.
std::string idText(const rapidjson::Value& id) {
    if (id.IsString()) return std::string(id.GetString(), id.GetStringLength());
    if (id.IsUint64()) return std::to_string(id.GetUint64());
    if (id.IsInt64()) return std::to_string(id.GetInt64());
    throwMalformed();
}

// The lookup's reply, which must be a JSON array; any other is the
// server's fault (a body that does not parse traced where it stops).
void parseList(const std::string& body, rapidjson::Document& reply) {
    const utils::JsonParseResult parsed = utils::parseJson<utils::parseUtf8Only>(reply, body.data(), body.size());
    if (!parsed.ok()) utils::throwUnreadableReply(parsed, body.size());
    if (!reply.IsArray()) throwMalformed();
}

std::string memberText(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value::ConstMemberIterator member = object.FindMember(name);
    if (member == object.MemberEnd()) throwMalformed();
    return idText(member->value);
}

}  // namespace

ModelFilterProvider::~ModelFilterProvider() = default;

ModelFilterProvider::FilterByName::FilterByName(HttpRequest& request, const std::string& listingPath)
    : request_(&request), listingPath_(listingPath) {}

ModelFilterProvider::FilterByName::FilterByName() : request_(nullptr) {}

ModelFilterProvider::FilterByName::~FilterByName() = default;

std::string ModelFilterProvider::FilterByName::encodeName(const std::string& name) {
    // The server's filter grammar reads commas, brackets and braces as
    // structure and double quotes and backslashes as quoting: a value holding
    // any of them goes between double quotes, its own quotes and backslashes
    // escaped by a backslash.
    if (name.find_first_of(",(){}\"\\") == std::string::npos) return utils::urlEncode(name);
    std::string quoted;
    quoted.reserve(name.size() + 2);
    for (const char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return "%22" + utils::urlEncode(quoted) + "%22";
}

std::string ModelFilterProvider::FilterByName::fetch(const std::string& query) {
    if (request_ == nullptr) throw std::logic_error("Name lookup without a request object");
    LookupReply reply;
    request_->get(listingPath_ + query, HttpHeaders{{"Accept", "application/json"}}, reply);
    if (reply.tooLarge) throwMalformed();
    return reply.body;
}

std::string ModelFilterProvider::FilterByName::resolveName(SessionContext&, const std::string& name) {
    rapidjson::Document reply;
    parseList(fetch("?select=id&name=eq." + encodeName(name)), reply);
    if (reply.Empty()) throw ServerException(Message(msgObjectNotFound).arg(name).format());
    if (reply.Size() > 1) throw ServerException(Message(msgSeveralObjects).arg(name).format());
    if (!reply[0].IsObject()) throwMalformed();
    return memberText(reply[0], "id");
}

std::list<std::string> ModelFilterProvider::FilterByName::resolveNames(SessionContext&,
                                                                       const std::list<std::string>& names) {
    std::string query = "?select=id,name&name=in.(";
    bool first = true;
    for (const std::string& name : names) {
        if (!first) query += ',';
        query += encodeName(name);
        first = false;
    }
    query += ')';
    rapidjson::Document reply;
    parseList(fetch(query), reply);
    std::map<std::string, std::vector<std::string>> byName;
    std::list<std::string> ids;
    for (const rapidjson::Value& record : reply.GetArray()) {
        if (!record.IsObject()) throwMalformed();
        const rapidjson::Value::ConstMemberIterator nameMember = record.FindMember("name");
        if (nameMember == record.MemberEnd() || !nameMember->value.IsString()) throwMalformed();
        const std::string id = memberText(record, "id");
        byName[std::string(nameMember->value.GetString(), nameMember->value.GetStringLength())].push_back(id);
        ids.push_back(id);
    }
    for (const std::string& name : names) {
        const auto found = byName.find(name);
        if (found == byName.end()) throw ServerException(Message(msgObjectNotFound).arg(name).format());
        if (found->second.size() > 1) throw ServerException(Message(msgSeveralObjects).arg(name).format());
    }
    return ids;
}

}  // namespace cli
