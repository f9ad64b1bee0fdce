/*
 * Turns the parameter objects of a REST schema into grammar for the command line and, once values
 * are collected, into pieces of an HTTP request. read() builds a Parameter for an array element;
 * its definition supplies the grammar in graph() and later hands back the collected values for a
 * given context. Path, query and header texts come from those values, while JSON and form parts
 * come straight from the definition. An element that cannot be built is dropped, but one the
 * request needs stays in unbuilt_ until throwIfUnbuilt() reports it. Encoders add the text of
 * sensitive values to hiddenTexts when the caller passes a list.
 */
#include "modelParameters.h"

#include "exceptionJson.h"
#include "exceptions.h"
#include "messageCatalogue.h"
#include "modelDefinitionFields.h"
#include "modelDefinitionRegistry.h"
#include "parseNodesChoice.h"
#include "utils.h"
#include "utilsJson.h"
#include "utilsTracing.h"

namespace cli {

namespace {

// collectionFormatFromString casts the number found here back to CollectionFormat, so a row must
// hold an enumerator of that enum. A new format needs a row here and, unless its separator is a
// comma, a case in separatorOf.
const utils::KeywordRow collectionFormatWords[] = {
    {static_cast<int>(ModelParameters::CollectionFormat::csv), "csv"},
    {static_cast<int>(ModelParameters::CollectionFormat::ssv), "ssv"},
    {static_cast<int>(ModelParameters::CollectionFormat::tsv), "tsv"},
    {static_cast<int>(ModelParameters::CollectionFormat::pipes), "pipes"},
    {static_cast<int>(ModelParameters::CollectionFormat::multi), "multi"},
};

// Rows are plain ints, as in the table above, so the compiler would not notice the two tables
// being swapped in the lookups at the end.
const utils::KeywordRow locationWords[] = {
    {static_cast<int>(ModelParameters::Location::query), "query"},
    {static_cast<int>(ModelParameters::Location::header), "header"},
    {static_cast<int>(ModelParameters::Location::path), "path"},
    {static_cast<int>(ModelParameters::Location::body), "body"},
    {static_cast<int>(ModelParameters::Location::formData), "formData"},
};

// The separator between the values of one parameter; multi continues a query
// string with a pair of its own per value.
std::string separatorOf(ModelParameters::CollectionFormat format, const std::string& name) {
    // There is no default label, so a compiler can warn about an enumerator without a case; csv
    // leaves the switch for the return below, which also ends the function for a number outside
    // the enum.
    switch (format) {
    case ModelParameters::CollectionFormat::ssv: return " ";
    case ModelParameters::CollectionFormat::tsv: return "\t";
    case ModelParameters::CollectionFormat::pipes: return "|";
    // With the name "id" the values 1 and 2 join to "1&id=2": the first "id=" is left to the
    // caller. Encoding that text as a whole would encode its "&" and "=" too, so appendQuery and
    // formUrl handle multi themselves.
    case ModelParameters::CollectionFormat::multi: return "&" + name + "=";
    case ModelParameters::CollectionFormat::csv: break;
    }
    return ",";
}

// No values and one empty value both give "", so a caller that must tell them apart has to look at
// the list before joining.
std::string join(const std::vector<std::string>& values, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) text += separator;
        text += values[i];
    }
    return text;
}

// A member of a parameter object as text ("" when it is none).
std::string textOf(const rapidjson::Value& parameter, const char* name) {
    // FindMember may be called only on an object, and read() passes elements here whose type
    // nothing has checked yet.
    if (!parameter.IsObject()) return std::string();
    const auto member = parameter.FindMember(name);
    // The length is passed along so that a NUL inside the JSON string does not cut the text short.
    return member != parameter.MemberEnd() && member->value.IsString()
               ? std::string(member->value.GetString(), member->value.GetStringLength())
               : std::string();
}

// Looks at the raw JSON, because it is asked about elements for which no Parameter could be built.
bool isBody(const rapidjson::Value& parameter) { return textOf(parameter, "in") == "body"; }

// A parameter the request cannot go without: the body, a path parameter or
// a required one, unless the schema hides it ("@novis").
bool isNeeded(const rapidjson::Value& parameter) {
    if (!parameter.IsObject()) return false;
    // Tested before the rest, so "@novis" wins even for a body, a path parameter or one marked
    // required: its loss does not withhold the action.
    if (textOf(parameter, "description").find("@novis") != std::string::npos) return false;
    const auto required = parameter.FindMember("required");
    // A path parameter counts without saying "required"; for the other places the member must be
    // the JSON value true, so the string "true" does not count.
    return isBody(parameter) || textOf(parameter, "in") == "path" ||
           (required != parameter.MemberEnd() && required->value.IsTrue());
}

std::string nameOf(const rapidjson::Value& parameter) { return textOf(parameter, "name"); }

// An element that stands in the document's shared section: {"$ref": ...}.
bool isReference(const rapidjson::Value& parameter) {
    return parameter.IsObject() && parameter.FindMember("$ref") != parameter.MemberEnd();
}

// Resolves and privately copies a parameter's definition, so that the values
// parsed for it are stored under a number of its own. The definitions nested
// in it are shared: their values go into the parameter's own scopes.
DefinitionPtr ownCopy(DefinitionPtr definition, bool keepUnresolved) {
    // The definition is handed back as it is here, neither resolved nor copied.
    if (keepUnresolved) return definition;
    // When resolve() gives null, the definition itself is copied instead.
    DefinitionPtr resolved = definition->resolve();
    if (resolved) definition = resolved;
    return definition->separateCopy();
}

}  // namespace

// ---- value records ------------------------------------------------------------------

ModelParameters::ParameterValue ModelParameters::ParameterValue::fromParameter(ModelDefinitions* definitions,
                                                                               const std::string& location,
                                                                               const rapidjson::Value& parameter,
                                                                               bool keepUnresolved) {
    ParameterValue value;
    value.name = utils::getMemberAsText(parameter, "name", location);
    // Read as a schema, a parameter without a type would be an object (whose
    // "required" is no list): a parameter outside the body must say its type.
    if (utils::findMember(parameter, "type", location) == nullptr &&
        utils::findMember(parameter, "$ref", location) == nullptr &&
        utils::findMember(parameter, "allOf", location) == nullptr) {
        throw MemberMissingExceptionImpl(parameter, "type", location, CLI_SOURCE_FILE, __LINE__);
    }
    value.definition = makeDefinition(definitions, location, parameter);
    // An absent "collectionFormat" reads as csv; the location goes along for the report on a bad
    // word.
    value.collectionFormat =
        collectionFormatFromString(utils::getMemberAsTextOr(parameter, "collectionFormat", location, "csv"), location);
    value.versionData = ModelVersionData(parameter, location);
    // Replaces the definition just made, so that the record holds the private copy from here on.
    value.definition = ownCopy(value.definition, keepUnresolved);
    return value;
}

ModelParameters::ParameterValue ModelParameters::ParameterValue::fromSchema(ModelDefinitions* definitions,
                                                                            const std::string& location,
                                                                            const rapidjson::Value& parameter,
                                                                            bool keepUnresolved) {
    ParameterValue value;
    value.name = utils::getMemberAsText(parameter, "name", location);
    value.definition = makeDefinition(definitions, location, utils::findMemberOrThrow(parameter, "schema", location));
    // A body's "collectionFormat" is not read, even if the schema has one.
    value.collectionFormat = CollectionFormat::csv;
    value.versionData = ModelVersionData(parameter, location);
    value.definition = ownCopy(value.definition, keepUnresolved);
    // A file has no JSON form: it goes in a form field, never in a JSON body.
    if (dynamic_cast<const FileTypeDefinition*>(value.definition.get()) != nullptr) {
        // The test comes after ownCopy so that it sees the resolved definition where there is one,
        // not the reference to it.
        throw SilentlyDropExceptionImpl("A JSON body cannot be a file", location, CLI_SOURCE_FILE, __LINE__,
                                        "is a file, which is sent only as a form field");
    }
    return value;
}

ParseNodePtr ModelParameters::ParameterValue::graph(const std::string& nodeName, const ParseNodeWeak& successor,
                                                    SessionContext* session) const {
    return definition->graph(nodeName, successor, session);
}

// Nothing is cached: a call asks the definition again, and an empty list means that no value was
// collected in this context.
std::vector<std::string> ModelParameters::ParameterValue::values(const value_context_t& context) const {
    std::vector<std::string> texts;
    for (const ValueHolderPtr& holder : definition->getValues(context)) texts.emplace_back(holder->value());
    return texts;
}

ModelParameters::ValueText ModelParameters::ParameterValue::valueText(const value_context_t& context,
                                                                      bool mandatory) const {
    const std::vector<std::string> texts = values(context);
    // The list is tested, not the joined text: one collected empty value gives ("", true) and
    // counts as given, so a query then carries "name=" with nothing after it.
    if (texts.empty()) {
        if (mandatory) throw SyntaxException(Message(msgRequiredParameterNotSet).arg(name).format());
        return ValueText(std::string(), false);
    }
    return ValueText(join(texts, separatorOf(collectionFormat, name)), true);
}

// ---- one parameter --------------------------------------------------------------------

ModelParameters::Parameter::Parameter(ModelDefinitions* definitions, const std::string& where,
                                      const rapidjson::Value& parameter, bool keepUnresolved)
    : location(locationFromString(utils::getMemberAsText(parameter, "in", where), where)),
      description(utils::getMemberAsTextOr(parameter, "description", where, "")),
      required(utils::getMemberOr<bool>(parameter, "required", where, false)),
      value(location == Location::body ? ParameterValue::fromSchema(definitions, where, parameter, keepUnresolved)
                                       : ParameterValue::fromParameter(definitions, where, parameter, keepUnresolved)) {
    // Members are initialised in the order of their declaration, so `location` is known when
    // `value` picks fromSchema or fromParameter by it. This test runs after them, so a hidden
    // parameter with a broken definition fails with that error instead; isNeeded looks for
    // "@novis" itself and leaves both cases out of unbuilt_.
    if (description.find("@novis") != std::string::npos)
        throw SilentlyDropExceptionImpl("@novis", where, CLI_SOURCE_FILE, __LINE__);
}

MaybeParseNodePtr ModelParameters::Parameter::graph(const ParseNodeWeak& successor, SessionContext* session) const {
    const bool body = location == Location::body;
    ParseNodePtr node;
    try {
        node = value.graph(body ? std::string() : value.name, successor, session);
    } catch (SilentlyDropExceptionImpl& e) {
        // A part set deeper in the grammar is more precise and is kept. The exception is caught by
        // reference, so the bare throw passes on the object changed here.
        if (e.part.empty()) e.part = userPart(body, value.name);
        throw;
    }
    // The body returns before the optional wrapping, so `required` has no effect on its grammar.
    if (body) return std::make_shared<MaybeParseNode>(node, false);
    if (!required) node = std::make_shared<AbstractArgSetOptional>(node, successor);
    return std::make_shared<MaybeParseNode>(node, false);
}

void ModelParameters::Parameter::appendQuery(const value_context_t& context, std::string& url,
                                             std::vector<std::string>* hiddenTexts) const {
    // Throws for a required parameter without a value before `url` is touched. For multi this
    // joined text serves just to tell whether there are values; the pairs are built from the
    // single values below.
    const ValueText text = value.valueText(context, required);
    if (!text.second) return;
    const bool secret = hiddenTexts != nullptr && value.definition->isSensitive();
    const std::string encodedName = utils::urlEncode(value.name);
    // The first parameter appended to "/items" starts with "?", the next finds that mark and
    // continues with "&"; a query already in the path is continued the same way.
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += encodedName + "=";
    if (value.collectionFormat != CollectionFormat::multi) {
        // The joined list is encoded in one go, so its separators pass through the encoder as
        // well.
        const std::string encoded = utils::urlEncode(text.first);
        // Recorded in encoded form, since that is how the secret appears in the URL.
        if (secret) hiddenTexts->push_back(encoded);
        url += encoded;
        return;
    }
    // One pair per value: only the values are encoded, the pairs' own "&"
    // and "=" stay as they are.
    const std::vector<std::string> texts = value.values(context);
    // For "id" with 1 and 2 the first "id=" is already in place, so the loop adds "1" and then
    // "&id=2", giving "?id=1&id=2". A secret's values are recorded one by one, as they do not
    // stand side by side in the URL.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) url += "&" + encodedName + "=";
        const std::string encoded = utils::urlEncode(texts[i]);
        if (secret) hiddenTexts->push_back(encoded);
        url += encoded;
    }
}

void ModelParameters::Parameter::appendHeader(const value_context_t& context, HttpHeaders& headers,
                                              std::vector<std::string>* hiddenTexts) const {
    // The text goes out unencoded, hence the check below. Its search set is built with the
    // explicit length 3, because a plain literal would end at the NUL.
    const ValueText text = value.valueText(context, required);
    if (!text.second) return;
    // A line break would end this header and start one of the user's own.
    if (text.first.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw ConversionError(value.name, "header value");
    // Recorded as it stands, because the header carries the same unencoded text.
    if (hiddenTexts != nullptr && value.definition->isSensitive()) hiddenTexts->push_back(text.first);
    headers.emplace_back(value.name, text.first);
}

DefinitionJson ModelParameters::Parameter::getJson(const value_context_t& context,
                                                   WipingPoolAllocator& allocator) const {
    return value.definition->getJson(context, allocator);
}

// Neither this nor getJson goes through valueText, so `required` is not looked at here.
std::shared_ptr<HttpFormDataSourceBase> ModelParameters::Parameter::getForm(const value_context_t& context) const {
    return value.definition->getForm(value.name, context);
}

// ---- the list -------------------------------------------------------------------------

ModelParameters::ModelParameters(ModelDefinitions* definitions, const std::string& location,
                                 const rapidjson::Value& parameters, const ModelParameters& inherited,
                                 bool keepUnresolved) {
    // The own list is read first, because the filter below compares the inherited names with it.
    // Inherited a, b and own b, c end as a, own b, c.
    read(definitions, location, parameters, keepUnresolved);
    // The name alone decides: an own query parameter "id" replaces an inherited path parameter
    // "id".
    const auto redeclared = [this](const std::string& name) {
        // A reference that leads nowhere names no parameter.
        if (name.empty()) return false;
        for (const ParameterPtr& own : parameters_) {
            if (own->value.name == name) return true;
        }
        // An own parameter that could not be built still replaces the inherited one; otherwise the
        // inherited definition would silently stand in for it.
        for (const Unbuilt& own : unbuilt_) {
            if (own.name == name) return true;
        }
        return false;
    };
    // Collected aside, since adding to parameters_ during the loop would make redeclared() compare
    // inherited entries with each other.
    std::list<ParameterPtr> taken;
    for (const ParameterPtr& candidate : inherited.parameters_) {
        // The pointer is copied, not the Parameter, so both lists share one object and its
        // definition; changing it through one shows in the other.
        if (!redeclared(candidate->value.name)) taken.push_back(candidate);
    }
    std::vector<Unbuilt> unbuilt;
    for (const Unbuilt& candidate : inherited.unbuilt_) {
        if (!redeclared(candidate.name)) unbuilt.push_back(candidate);
    }
    // Moves the nodes to the front in their inherited order and leaves `taken` empty.
    parameters_.splice(parameters_.begin(), taken);
    unbuilt_.insert(unbuilt_.begin(), unbuilt.begin(), unbuilt.end());
}

void ModelParameters::throwIfUnbuilt() const {
    if (unbuilt_.empty()) return;
    try {
        // Rethrowing is the way to reach the object behind an exception_ptr. read() stores drops
        // of the type caught below, so the part can be filled in before the drop travels on.
        std::rethrow_exception(unbuilt_.front().drop);
    } catch (SilentlyDropExceptionImpl& e) {
        if (e.part.empty()) e.part = unbuilt_.front().part;
        throw;
    }
}

std::string ModelParameters::userPart(bool body, const std::string& name) {
    return body ? std::string("the request body") : "the parameter \"" + name + "\"";
}

void ModelParameters::read(ModelDefinitions* definitions, const std::string& location,
                           const rapidjson::Value& parameters, bool keepUnresolved) {
    if (parameters.IsNull()) return;
    if (!parameters.IsArray())
        throw WrongTypeExceptionImpl("type", jsonArray, parameters, location, CLI_SOURCE_FILE, __LINE__);
    // Counts from 1 and includes dropped elements, so a location ending in "/3" names the third
    // element of the array even when the second was left out.
    std::size_t number = 0;
    for (const rapidjson::Value& element : parameters.GetArray()) {
        ++number;
        // Declared outside the try so that the handler can see how far it got: it still points at
        // `element` if following a reference failed, and at the shared object if that was found
        // but could not be built.
        const rapidjson::Value* parameter = &element;
        try {
            const std::string where = location + "/" + std::to_string(number);
            // A parameter may stand in the document's shared section, named by "$ref".
            if (definitions != nullptr) parameter = &definitions->followShared(element, "parameters", where);
            // The Parameter is complete before it is added, so a drop leaves no half-built entry.
            // Exceptions other than SilentlyDropExceptionImpl are not held back by the handler and
            // end the whole read.
            parameters_.push_back(std::make_shared<Parameter>(definitions, where, *parameter, keepUnresolved));
        } catch (const SilentlyDropExceptionImpl&) {
            // Traced when it was made; the other elements stay. One the
            // request needs is remembered: the action is not sent without it.
            if (parameter == &element && isReference(element)) {
                // What a reference that leads nowhere stands for is unknown:
                // it may be the body, a path parameter or a required one.
                unbuilt_.push_back(Unbuilt{std::string(), "a parameter", std::current_exception()});
            } else if (isNeeded(*parameter)) {
                const std::string name = nameOf(*parameter);
                unbuilt_.push_back(Unbuilt{name, userPart(isBody(*parameter), name), std::current_exception()});
            }
        }
    }
    // These checks stand outside the try above, so their drops reach the caller instead of costing
    // one element. They look at all of parameters_, including what an earlier read() added.
    bool body = false;
    bool formData = false;
    for (const ParameterPtr& parameter : parameters_) {
        if (parameter->location == Location::body) {
            if (body)
                throw SilentlyDropExceptionImpl("More than one body parameter is specified", location, CLI_SOURCE_FILE,
                                                __LINE__);
            body = true;
        }
        // Both flags are updated before the test below, so the conflict is found whichever of the
        // two comes first.
        formData = formData || parameter->location == Location::formData;
        if (body && formData)
            throw SilentlyDropExceptionImpl("Has both body & formData parameters", location, CLI_SOURCE_FILE, __LINE__);
    }
}

void ModelParameters::formUrl(const Parameter& parameter, const value_context_t& context, std::string& url,
                              std::vector<std::string>* hiddenTexts) {
    const std::string placeholder = "{" + parameter.value.name + "}";
    const std::string::size_type at = url.find(placeholder);
    if (at == std::string::npos) {
        // The schema declares a path parameter its path has no place for.
        throw SchemaException("the path " + url + " has no \"" + placeholder + "\" for its parameter \"" +
                              parameter.value.name + "\"");
    }
    ValueText text;
    // valueText would join multi with "&name=", so the values are fetched directly and the
    // missing-value check is repeated here.
    if (parameter.value.collectionFormat == CollectionFormat::multi) {
        // Pairs have no place in a path: several values are sent as a list.
        const std::vector<std::string> texts = parameter.value.values(context);
        if (texts.empty())
            throw SyntaxException(Message(msgRequiredParameterNotSet).arg(parameter.value.name).format());
        text = ValueText(join(texts, ","), true);
    } else {
        // Passes true whatever the schema's `required` says, because a path cannot be formed with
        // its placeholder left in.
        text = parameter.value.valueText(context, true);
    }
    // A value was given but is empty: "/items/{id}" would turn into "/items/", a different path.
    if (text.first.empty()) {
        CLI_TRACE_ERROR("Failed to form url " + url + ". Paremeter \"" + placeholder + "\" is empty");
        throw SyntaxException(Message(msgRequiredParameterEmpty).arg(parameter.value.name).format());
    }
    const std::string encoded = utils::urlEncode(text.first);
    // Recorded once, however many copies of the placeholder are replaced.
    if (hiddenTexts != nullptr && parameter.value.definition->isSensitive()) hiddenTexts->push_back(encoded);
    // Every copy of the placeholder stands for the same value; the encoded
    // value holds no brace, so what is put in is never searched again.
    for (std::string::size_type next = at; next != std::string::npos; next = url.find(placeholder, next)) {
        // With "/a/{id}/b/{id}" and the value 7, the first replacement at 3 gives "/a/7/b/{id}";
        // the search goes on from 4, finds the second at 7 and then nothing more.
        url.replace(next, placeholder.size(), encoded);
        next += encoded.size();
    }
}

ModelParameters::CollectionFormat ModelParameters::collectionFormatFromString(const std::string& word,
                                                                              const std::string& location) {
    return static_cast<CollectionFormat>(utils::mapKeywordTable(word, location, collectionFormatWords));
}

ModelParameters::Location ModelParameters::locationFromString(const std::string& word, const std::string& location) {
    // The location text goes along for the report on a bad word; the cast holds because
    // locationWords is filled from Location alone.
    return static_cast<Location>(utils::mapKeywordTable(word, location, locationWords));
}

}  // namespace cli
