/*
 * Builds the table of replies an operation declares, keyed by status text, and keeps the reasons
 * for those it had to leave out. The constructor tries each member on its own: a good one goes
 * into responses_, and a dropped one with a cause fit for the user goes into dropped_. An action
 * then asks find for a status and, on null, calls throwIfDropped to pass that cause on.
 */
#include "modelResponses.h"

#include "exceptionJson.h"
#include "exceptions.h"
#include "modelDefinitionRegistry.h"
#include "utilsJson.h"
#include "utilsTracing.h"

namespace cli {

ModelResponses::Response::Response(ModelDefinitions* definitions, const std::string& location,
                                   const rapidjson::Value& response, bool keepUnresolved)
    : versionData(response, location), description(utils::getMemberAsText(response, "description", location)) {
    const rapidjson::Value* schema = utils::findMember(response, "schema", location);
    // A reply without a schema is valid and leaves `definition` empty, so users of a response must
    // test it.
    if (schema == nullptr || schema->IsNull()) return;
    try {
        definition = makeDefinition(definitions, location, *schema);
        if (!keepUnresolved) {
            // An empty result of resolve keeps the definition as it was made.
            DefinitionPtr resolved = definition->resolve();
            if (resolved) definition = resolved;
        }
    } catch (const UnresolvedLinkExceptionImpl& e) {
        // An unresolved link becomes a drop, the type the ModelResponses constructor catches, so
        // it costs this response and not the whole operation. The plain text and member go along
        // for the user's message.
        SilentlyDropExceptionImpl drop(e.what(), location, CLI_SOURCE_FILE, __LINE__, e.plain);
        drop.member = e.member;
        throw drop;
    }
}

ModelResponses::ModelResponses(ModelDefinitions* definitions, const std::string& location,
                               const rapidjson::Value& responses, bool keepUnresolved) {
    if (!responses.IsObject())
        throw WrongTypeExceptionImpl("responses", jsonObject, responses, location, CLI_SOURCE_FILE, __LINE__);
    for (const auto& member : responses.GetObject()) {
        const std::string name(member.name.GetString(), member.name.GetStringLength());
        try {
            const std::string where = location + "/" + name;
            // A response may stand in the document's shared section, named by "$ref".
            const rapidjson::Value& value =
                definitions != nullptr ? definitions->followShared(member.value, "responses", where) : member.value;
            Response response(definitions, where, value, keepUnresolved);
            // The first of two members with the same status stays, as emplace does not overwrite.
            responses_.emplace(name, std::move(response));
        } catch (const SilentlyDropExceptionImpl& e) {
            // Traced when it was made; the other responses stay. A cause the
            // user can be told is kept for the action that needs the response.
            if (!e.plain.empty()) dropped_.emplace(name, Dropped{e.plain, e.member});
        }
    }
    // One usable response is enough here; whether the right status is among them is for the caller
    // to check.
    if (!responses_.empty()) return;
    if (dropped_.empty()) throw SilentlyDropExceptionImpl("Responses are empty", location, CLI_SOURCE_FILE, __LINE__);
    // The first cause is the one with the smallest status text: with "404" and "200" both dropped,
    // that of "200" is told, whatever their order in the schema.
    throwDrop("Responses are empty", location, dropped_.begin()->second);
}

void ModelResponses::throwDrop(const std::string& reason, const std::string& location, const Dropped& cause) {
    SilentlyDropExceptionImpl drop(reason, location, CLI_SOURCE_FILE, __LINE__, cause.plain);
    drop.member = cause.member;
    drop.part = "the reply";
    throw drop;
}

// Returns normally when no cause is on record, so a caller that cannot go on needs its own throw
// after it.
void ModelResponses::throwIfDropped(const std::string& status, const std::string& reason,
                                    const std::string& location) const {
    const auto dropped = dropped_.find(status);
    if (dropped != dropped_.end()) throwDrop(reason, location, dropped->second);
}

// The match is on the exact text: "default" does not answer for "200". The pointer refers into
// responses_ and is valid only while that entry exists.
const ModelResponses::Response* ModelResponses::find(const std::string& status) const {
    const auto found = responses_.find(status);
    return found == responses_.end() ? nullptr : &found->second;
}

}  // namespace cli
