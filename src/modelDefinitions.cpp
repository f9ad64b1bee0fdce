/*
 * Turns the words typed for scalar properties into what the server takes, and hands scalar reply
 * values to an observer. Building the grammar ties each value node to a definition; when a request
 * is made, collectValues fetches the typed texts by the definition's instance number, parseValue
 * converts them to T, and the result becomes JSON, server text or a form part. A definition read
 * from a schema starts as SimpleTypeDefinition, which adds enumerated values and a range; its
 * resolve() yields the plain UnconstraintedSimpleTypeDefinition when it has neither. A cleared
 * property travels the same way as a typed one, as the text nullValueMarker, so code that reads
 * the texts must test for it before converting.
 */
#include "modelDefinitions.h"

#include <type_traits>

#include "exceptions.h"
#include "messageCatalogue.h"
#include "modelDefinitionObserver.h"
#include "parseNodesChoice.h"
#include "parseNodesKeywords.h"
#include "parseNodesValues.h"
#include "utilsLocaleDates.h"

namespace cli {

// "null" and 16 bytes that never occur in UTF-8 text, so no typed word can
// equal the marker.
const std::string nullValueMarker("null\xFF\xFE\xC0\xC1\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF\xC0", 20);

namespace {

// ---- what differs between the value types ----------------------------------------

template <typename T>
constexpr bool isText() {
    return std::is_same<T, std::string>::value;
}
template <typename T>
constexpr bool isBoolean() {
    return std::is_same<T, bool>::value;
}
// The integral test is needed because std::is_signed is also true for float and double, which have
// branches of their own.
template <typename T>
constexpr bool isSignedInteger() {
    return std::is_integral<T>::value && std::is_signed<T>::value;
}
// bool is excluded by name: the standard traits count it as integral and unsigned, so it would
// otherwise be sent as a number.
template <typename T>
constexpr bool isUnsignedInteger() {
    return std::is_integral<T>::value && std::is_unsigned<T>::value && !isBoolean<T>();
}

// The word in angle brackets that stands for the value in usage texts.
template <typename T>
const char* metaWord() {
    if constexpr (detail::isSizeValue<T>()) {
        return "size";
    } else if constexpr (std::is_same<T, tz::utc_datetime_t>::value) {
        return "date";
    } else if constexpr (std::is_same<T, tz::utc_abbreviated_time_t>::value) {
        return "HH:mm";
    } else {
        return "value";
    }
}

// T's converter of typed text.
template <typename T>
T convertText(const std::string& text) {
    // Text is taken exactly as typed, with no trimming and no check; limits on text come only from
    // an enumeration in SimpleTypeDefinition.
    if constexpr (isText<T>()) {
        return text;
    } else if constexpr (detail::isSizeValue<T>()) {
        return size::fromString<detail::StoredNumber<T>>(text);
    } else if constexpr (std::is_same<T, tz::utc_datetime_t>::value) {
        return tz::parseDateTime(text);
    } else if constexpr (std::is_same<T, tz::utc_abbreviated_time_t>::value) {
        return tz::parseTimeOfDay(text);
    } else {
        return utils::fromString<T>(text);
    }
}

// Makes the JSON value sent for `value`. It draws any memory from `allocator`, so the result must
// not outlive that allocator.
template <typename T>
WipingValue jsonOf(const T& value, WipingPoolAllocator& allocator) {
    if constexpr (isText<T>()) {
        // The length is passed along, so a zero byte inside the text does not cut it short, and
        // the allocator argument makes RapidJSON copy the characters: `value` may be a temporary.
        return WipingValue(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    } else if constexpr (isBoolean<T>()) {
        return WipingValue(value);
    } else if constexpr (isSignedInteger<T>()) {
        // Widened to the 64-bit type RapidJSON has a constructor for, so that integers of every
        // width take one path; the value itself does not change.
        return WipingValue(static_cast<std::int64_t>(value));
    } else if constexpr (isUnsignedInteger<T>()) {
        return WipingValue(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_floating_point<T>::value) {
        return WipingValue(static_cast<double>(value));
    } else {
        // What is left are the class types (sizes, dates, times of day), each with its own
        // toJsonValue.
        return toJsonValue(value, allocator);
    }
}

// Reads a reply value as T and hands it to the observer; throws what the
// reader throws.
template <typename T>
void reportValue(const rapidjson::Value& json, const std::string& path, const std::string& jsonPath,
                 ModelDefinitionObserver& observer) {
    // A size is read as the bare number it stores and wrapped again in the widest type of its
    // kind, so the observer needs three size callbacks instead of one per width. A size stored as
    // a 32-bit signed number, for example, arrives at onSignedSize as long long.
    if constexpr (detail::isSizeValue<T>()) {
        using Number = detail::StoredNumber<T>;
        const Number number = utils::fromJson<Number>(json, path, jsonPath);
        // Floating point has to be tested before signedness: std::is_signed is true for double, so
        // in the other order a size of 1.5 would be cast to long long and reported as 1.
        if constexpr (std::is_floating_point<Number>::value) {
            observer.onDoubleSize(size::object_size_t<double>{static_cast<double>(number)});
        } else if constexpr (std::is_signed<Number>::value) {
            observer.onSignedSize(size::object_size_t<long long>{static_cast<long long>(number)});
        } else {
            observer.onUnsignedSize(size::object_size_t<unsigned long long>{static_cast<unsigned long long>(number)});
        }
    } else if constexpr (isText<T>()) {
        observer.onString(utils::fromJson<std::string>(json, path, jsonPath));
    } else if constexpr (isBoolean<T>()) {
        observer.onBool(utils::fromJson<bool>(json, path, jsonPath));
    } else if constexpr (isSignedInteger<T>()) {
        // Read as T first and widened afterwards, so that what the reader accepts depends on the
        // schema's type and not on the observer's 64-bit parameter.
        observer.onSigned(static_cast<std::int64_t>(utils::fromJson<T>(json, path, jsonPath)));
    } else if constexpr (isUnsignedInteger<T>()) {
        observer.onUnsigned(static_cast<std::uint64_t>(utils::fromJson<T>(json, path, jsonPath)));
    } else if constexpr (std::is_floating_point<T>::value) {
        observer.onDouble(static_cast<double>(utils::fromJson<T>(json, path, jsonPath)));
    } else if constexpr (std::is_same<T, tz::utc_datetime_t>::value) {
        observer.onDateTime(utils::fromJson<tz::utc_datetime_t>(json, path, jsonPath));
    } else {
        observer.onAbbreviatedTime(utils::fromJson<tz::utc_abbreviated_time_t>(json, path, jsonPath));
    }
}

// Comparing with a C string works because the marker holds no zero byte, so all its 20 bytes take
// part. A typed "null" is only the first four of them and does not match.
bool isNullMarker(const char* text) { return nullValueMarker == text; }

}  // namespace

// ---- SimpleTypeBase -----------------------------------------------------------------

ValueHolderList SimpleTypeBase::collectValues(const value_context_t& context) const {
    // One holder per text, in the order the context lists them. No entry for this instance number
    // gives an empty list, which callers take as "not given".
    ValueHolderList holders;
    const value_list_t* texts = context.findValues(instanceNumber_);
    if (texts == nullptr) return holders;
    for (const std::string& text : *texts) holders.push_back(std::make_shared<ValueHolderString>(text));
    return holders;
}

// Puts the meta word in angle brackets ("value" becomes "<value>") and wraps the resulting node as
// the property's argument.
ParseNodePtr SimpleTypeBase::buildValueNode(const std::string& name, const std::string& metaWord,
                                            const ParseNodeWeak& successor, SessionContext* session,
                                            bool valueOnly) const {
    ParseNodePtr valueNode = createBareArgumentNode(*this, "<" + metaWord + ">", successor, session);
    return wrapValueNode(name, valueNode, successor, session, valueOnly);
}

// Puts the property's flag in front of `valueNode`. A nullable property becomes a choice between
// that flag and a second one that sets it to null, unless `valueOnly` asks for the value alone.
ParseNodePtr SimpleTypeBase::wrapValueNode(const std::string& name, const ParseNodePtr& valueNode,
                                           const ParseNodeWeak& successor, SessionContext* session,
                                           bool valueOnly) const {
    ParseNodePtr value = makePropertyFlag(name, *description_, versionData_.notes(), valueNode);
    if (valueOnly || !nullable_) return value;
    // For a property "comment" this is the flag "clear_comment". It takes no argument but carries
    // the marker under the same instance number as the value, so getJson finds it where a typed
    // text would be and writes null.
    ParseNodePtr clear = std::make_shared<AbstractPropertyFlag>(
        "clear_" + name, "", successor, false, Message(msgSetNull).arg(name).format(), false, versionData_.notes(),
        nullValueMarker, instanceNumber_, session);
    return std::make_shared<AbstractChoice>(std::vector<ParseNodePtr>{value, clear}, successor, false);
}

// Joins the values as repeated fields: the field "tag" with "a&b" and "c" gives "tag=a%26b&tag=c".
// Without values there is no part at all, and the caller gets null.
std::shared_ptr<HttpFormDataSourceBase> makeValuesFormPart(const std::string& fieldName,
                                                           const ValueHolderList& values) {
    if (values.empty()) return nullptr;
    // Encoded, so that a value holding "&" or "=" stays one value.
    const std::string name = utils::urlEncode(fieldName);
    std::string text;
    for (const ValueHolderPtr& holder : values) {
        // The separator test holds even for empty values, because each entry adds at least its
        // "=".
        if (!text.empty()) text += '&';
        text += name + "=" + utils::urlEncode(holder->value());
    }
    // The part itself is given the field name as it is; only the names inside the text are
    // encoded.
    return std::make_shared<HttpFormDataSourceText>(fieldName, text);
}

std::shared_ptr<HttpFormDataSourceBase> SimpleTypeBase::makeFormPart(const std::string& fieldName,
                                                                     const ValueHolderList& values) const {
    return makeValuesFormPart(fieldName, values);
}

// Starts the description of a value: the type text, then the description if there is one, then
// what addMetaData contributes. Both strings are copied into `allocator`, so the object does not
// depend on this definition staying alive.
rapidjson::Value SimpleTypeBase::addMetaDescription(const std::string& typeText, JsonAllocator& allocator) const {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("type",
                     rapidjson::Value(typeText.c_str(), static_cast<rapidjson::SizeType>(typeText.size()), allocator),
                     allocator);
    if (!description_->empty()) {
        object.AddMember(
            "description",
            rapidjson::Value(description_->c_str(), static_cast<rapidjson::SizeType>(description_->size()), allocator),
            allocator);
    }
    addMetaData(object, allocator);
    return object;
}

// ---- UnconstraintedSimpleTypeDefinition<T> --------------------------------------------

template <typename T>
UnconstraintedSimpleTypeDefinition<T>::UnconstraintedSimpleTypeDefinition(const std::string& jsonPath,
                                                                          const rapidjson::Value& schema)
    : SimpleTypeBase(jsonPath, schema) {}

// Takes over only the base members. SimpleTypeDefinition::resolve uses it to make the plain
// definition that replaces one without constraints.
template <typename T>
UnconstraintedSimpleTypeDefinition<T>::UnconstraintedSimpleTypeDefinition(const DefinitionBase& base)
    : SimpleTypeBase(base) {}

template <typename T>
std::shared_ptr<DefinitionBase> UnconstraintedSimpleTypeDefinition<T>::resolve() {
    // Null means that no other definition takes this one's place.
    return nullptr;
}

template <typename T>
std::shared_ptr<DefinitionBase> UnconstraintedSimpleTypeDefinition<T>::clone() {
    // The cast selects the constructor that takes a DefinitionBase, the same one that resolve() of
    // the constrained type uses.
    return std::make_shared<UnconstraintedSimpleTypeDefinition<T>>(static_cast<const DefinitionBase&>(*this));
}

// The typed values as server text, for places that have no JSON. Each text is parsed and written
// out again, so a malformed or out-of-range value throws here.
template <typename T>
ValueHolderList UnconstraintedSimpleTypeDefinition<T>::getValues(const value_context_t& context) const {
    ValueHolderList converted;
    for (const ValueHolderPtr& holder : collectValues(context)) {
        const char* text = holder->value();
        // Plain text has no way to say null, so a cleared property is refused. The test comes
        // before the parsing: for a text type the marker would pass through the converter
        // unchanged and its bytes would be sent.
        if (isNullMarker(text)) {
            throw SyntaxException(
                Message(msgInvalidValueFor).arg(utils::nullText()).arg(formatDescription(false)).format());
        }
        converted.push_back(
            std::make_shared<ValueHolderString>(ValueTraits<T>::toServerString(parseValue(text, false))));
    }
    return converted;
}

template <typename T>
WipingValue UnconstraintedSimpleTypeDefinition<T>::valueToJson(const std::string& text,
                                                               WipingPoolAllocator& allocator) const {
    // Unlike getValues, JSON can express null, so the marker becomes a real null here and never
    // reaches the parser.
    if (text == nullValueMarker) return WipingValue(rapidjson::kNullType);
    return jsonOf<T>(parseValue(text, false), allocator);
}

// The number of typed texts decides the shape: none leaves the result without `present` set, one
// gives a bare value (5), and several give an array in the order typed ([5, 6]).
template <typename T>
DefinitionJson UnconstraintedSimpleTypeDefinition<T>::getJson(const value_context_t& context,
                                                              WipingPoolAllocator& allocator) const {
    DefinitionJson result;
    const ValueHolderList holders = collectValues(context);
    if (holders.empty()) return result;
    result.present = true;
    if (holders.size() == 1) {
        result.value = valueToJson(holders.front()->value(), allocator);
        return result;
    }
    result.value.SetArray();
    for (const ValueHolderPtr& holder : holders)
        result.value.PushBack(valueToJson(holder->value(), allocator), allocator);
    return result;
}

template <typename T>
ParseNodePtr UnconstraintedSimpleTypeDefinition<T>::graph(const std::string& name, const ParseNodeWeak& successor,
                                                          SessionContext* session) {
    return buildValueNode(name, metaWord<T>(), successor, session, false);
}

// The grammar without the "clear_" flag, even when the property is nullable.
template <typename T>
ParseNodePtr UnconstraintedSimpleTypeDefinition<T>::graphValueOnly(const std::string& name,
                                                                   const ParseNodeWeak& successor,
                                                                   SessionContext* session) {
    return buildValueNode(name, metaWord<T>(), successor, session, true);
}

template <typename T>
bool UnconstraintedSimpleTypeDefinition<T>::isTheSame(const std::shared_ptr<DefinitionBase>& other) const {
    // A null `other` or a definition of another value type fails the cast and counts as different.
    const auto* same = dynamic_cast<const UnconstraintedSimpleTypeDefinition<T>*>(other.get());
    if (same == nullptr) return false;
    if (same == this) return true;
    return equalsBase(*same);
}

template <typename T>
void UnconstraintedSimpleTypeDefinition<T>::observe(const std::string& path, const rapidjson::Value& value,
                                                    ModelDefinitionObserver& observer) const {
    // A reply value of the wrong type does not stop the walk: it is reported with the reader's
    // message and the raw JSON. The observer is called inside the same block, so a std::exception
    // it throws while taking the value ends up there too.
    try {
        reportValue<T>(value, path, *jsonPath_, observer);
    } catch (const std::exception& e) {
        observer.reportWrongValue(e.what(), value);
    }
}

template <typename T>
std::shared_ptr<HttpFormDataSourceBase> UnconstraintedSimpleTypeDefinition<T>::getForm(
    const std::string& fieldName, const value_context_t& context) const {
    // Going through getValues means that a cleared property throws here as well, and that nothing
    // typed reaches makeFormPart as an empty list.
    return makeFormPart(fieldName, getValues(context));
}

template <typename T>
std::string UnconstraintedSimpleTypeDefinition<T>::convertToServerFormat(const std::string& text,
                                                                         bool skipRangeCheck) const {
    return ValueTraits<T>::toServerString(parseValue(text, skipRangeCheck));
}

template <typename T>
std::string UnconstraintedSimpleTypeDefinition<T>::formatDescription(bool plural) const {
    return ValueTraits<T>::typeName(plural);
}

template <typename T>
rapidjson::Value UnconstraintedSimpleTypeDefinition<T>::metaDescription(JsonAllocator& allocator) const {
    return addMetaDescription(formatDescription(false), allocator);
}

// The second parameter, the request to skip the range check, has no effect here because this type
// has no range.
template <typename T>
T UnconstraintedSimpleTypeDefinition<T>::parseValue(const std::string& text, bool) const {
    return convertText<T>(text);
}

// ---- SimpleTypeDefinition<T> -------------------------------------------------------------

SimpleTypeDefinitionWithConstraints::~SimpleTypeDefinitionWithConstraints() = default;

// An enumeration is kept only if the schema lists at least one value, so elsewhere a set
// `enumeration_` means that the values are restricted. Text never reads a range.
template <typename T>
SimpleTypeDefinition<T>::SimpleTypeDefinition(const std::string& jsonPath, const rapidjson::Value& schema)
    : UnconstraintedSimpleTypeDefinition<T>(jsonPath, schema) {
    if constexpr (isBoolean<T>()) {
        // Set for every boolean, although no values are read for it: it stops resolve() from
        // replacing the definition, so that the grammar keeps the nodes of
        // createBooleanValueNodes.
        enumeration_ = std::make_shared<EnumerationConstaraint<bool>>();
    } else if constexpr (isText<T>()) {
        std::shared_ptr<EnumerationConstaraint<std::string>> enumeration = readEnumValues(jsonPath, schema);
        if (!enumeration->values_.empty()) enumeration_ = std::move(enumeration);
    } else {
        auto enumeration = std::make_shared<EnumerationConstaraint<T>>(jsonPath, schema);
        range_ = readValueRange<T>(jsonPath, schema);
        if (!enumeration->values_.empty()) enumeration_ = std::move(enumeration);
    }
}

// The copy shares the enumeration and the range with the original instead of duplicating them, so
// a change to either would show in both.
template <typename T>
SimpleTypeDefinition<T>::SimpleTypeDefinition(const SimpleTypeDefinition& other)
    : UnconstraintedSimpleTypeDefinition<T>(other),
      SimpleTypeDefinitionWithConstraints(),
      enumeration_(other.enumeration_),
      range_(other.range_) {}

template <typename T>
SimpleTypeDefinition<T>::~SimpleTypeDefinition() = default;

// With nothing to enforce, the plain definition with the same base members takes over; otherwise
// null keeps this one.
template <typename T>
std::shared_ptr<DefinitionBase> SimpleTypeDefinition<T>::resolve() {
    if (enumeration_ || range_ != nullptr) return nullptr;
    return std::make_shared<UnconstraintedSimpleTypeDefinition<T>>(static_cast<const DefinitionBase&>(*this));
}

template <typename T>
std::shared_ptr<DefinitionBase> SimpleTypeDefinition<T>::clone() {
    return std::make_shared<SimpleTypeDefinition<T>>(*this);
}

template <typename T>
T SimpleTypeDefinition<T>::parseValue(const std::string& text, bool skipRangeCheck) const {
    // Enumerated values decide alone: when they exist, neither `range_` nor `skipRangeCheck` is
    // looked at.
    if (enumeration_) {
        if constexpr (isBoolean<T>()) {
            return utils::fromString<bool>(text);
        } else if constexpr (isText<T>()) {
            return *enumeration_->findValue(text);
        } else {
            return enumeration_->mapValue(text);
        }
    }
    // The qualified name is needed to reach the base version; an unqualified call would come back
    // to this method without end.
    T value = UnconstraintedSimpleTypeDefinition<T>::parseValue(text, skipRangeCheck);
    if constexpr (!isText<T>() && !isBoolean<T>()) {
        // With a range of 1 to 10 the text "12" parses as 12 and then throws, unless
        // `skipRangeCheck` is set, in which case 12 is returned. The error quotes the text as
        // typed, not the parsed value.
        if (!skipRangeCheck && range_ != nullptr && !isInRange(*range_, value)) {
            throw OutOfRangeError(text, describeValueRange(*range_));
        }
    }
    return value;
}

// Chooses the node that accepts the value, from the enumeration first and the range second, and
// then adds the property's flags around it as for an unconstrained value.
template <typename T>
ParseNodePtr SimpleTypeDefinition<T>::buildConstrainedNode(const std::string& name, const ParseNodeWeak& successor,
                                                           SessionContext* session, bool valueOnly) {
    ParseNodePtr valueNode;
    if (enumeration_) {
        if constexpr (isBoolean<T>()) {
            valueNode = createBooleanValueNodes(*this, successor, session);
        } else if constexpr (isText<T>()) {
            valueNode = enumeration_->createValueNode(*this, successor, session);
        } else {
            valueNode = enumeration_->graph(*this, successor, session);
        }
    } else if constexpr (isText<T>()) {
        // A text gets here only without enumerated values. resolve() replaces such a definition by
        // the plain type, so the replacement must be in use before the grammar is built.
        throwRangeNotSupportedForStrings();
    } else if constexpr (!isBoolean<T>()) {
        if (range_ != nullptr) valueNode = graphRangedValue(*range_, *this, successor, session);
    }
    if (!valueNode) {
        // Not resolved yet and without constraints: the plain value word.
        return this->buildValueNode(name, metaWord<T>(), successor, session, valueOnly);
    }
    // `this->` is required: the base class depends on T, and the compiler does not look up
    // unqualified names in it.
    return this->wrapValueNode(name, valueNode, successor, session, valueOnly);
}

template <typename T>
ParseNodePtr SimpleTypeDefinition<T>::graph(const std::string& name, const ParseNodeWeak& successor,
                                            SessionContext* session) {
    return buildConstrainedNode(name, successor, session, false);
}

template <typename T>
ParseNodePtr SimpleTypeDefinition<T>::graphValueOnly(const std::string& name, const ParseNodeWeak& successor,
                                                     SessionContext* session) {
    return buildConstrainedNode(name, successor, session, true);
}

// Compares base members, then enumerations, then ranges. Definitions that share one enumeration
// object, as copies do, skip the comparison of its values.
template <typename T>
bool SimpleTypeDefinition<T>::isTheSame(const std::shared_ptr<DefinitionBase>& other) const {
    const auto* same = dynamic_cast<const SimpleTypeDefinition<T>*>(other.get());
    if (same == nullptr) return false;
    if (same == this) return true;
    if (!this->equalsBase(*same)) return false;
    // Also protects the code below, which reads the other enumeration as soon as this one is set.
    if (static_cast<bool>(enumeration_) != static_cast<bool>(same->enumeration_)) return false;
    if (enumeration_ && enumeration_ != same->enumeration_) {
        if constexpr (isText<T>()) {
            if (enumeration_->valueSet_ != same->enumeration_->valueSet_) return false;
        } else if constexpr (!isBoolean<T>()) {
            // Order counts here: the values 1, 2 and 2, 1 make different definitions. The size
            // test keeps `their` from running past the end of its list.
            const std::list<T>& mine = enumeration_->values_;
            const std::list<T>& theirs = same->enumeration_->values_;
            if (mine.size() != theirs.size()) return false;
            auto their = theirs.begin();
            for (const T& value : mine) {
                if (!valueEqual(value, *their)) return false;
                ++their;
            }
        }
    }
    // The pointers are compared, not the bounds. Copies share the range object and match, as do
    // two definitions without a range.
    return range_ == same->range_;
}

// Names the allowed values if they are enumerated, otherwise the type, followed by its range if it
// has one.
template <typename T>
std::string SimpleTypeDefinition<T>::formatDescription(bool plural) const {
    if (enumeration_) {
        if constexpr (isBoolean<T>()) {
            return utils::typeName<bool>(plural);
        } else if constexpr (isText<T>()) {
            return enumeration_->valuesHint(plural);
        } else {
            return enumeration_->describeValues(plural);
        }
    }
    std::string text = ValueTraits<T>::typeName(plural);
    if constexpr (!isText<T>() && !isBoolean<T>()) {
        if (range_ != nullptr) {
            if constexpr (detail::isTimeValue<T>()) {
                // The default maximum lies beyond every calendar: the range
                // is then told by its hint.
                if (valueEqual(range_->maximum_, defaultMaximum<T>())) return text + " " + describeValueRange(*range_);
            }
            // Added without a space, unlike the hint above, so the message text has to bring its
            // own separator.
            text += Message(msgRange)
                        .arg(ValueTraits<T>::toString(range_->minimum_))
                        .arg(ValueTraits<T>::toString(range_->maximum_))
                        .format();
        }
    }
    return text;
}

// The pointer leads into the shared enumeration and is valid only while some definition holds
// that. Null stands for booleans, for no enumeration and for one without version data alike.
template <typename T>
const ModelValueVersionData* SimpleTypeDefinition<T>::valueVersionData() const {
    if constexpr (isBoolean<T>()) {
        return nullptr;
    } else {
        if (enumeration_ && !enumeration_->valueVersionData_.empty()) return &enumeration_->valueVersionData_;
        return nullptr;
    }
}

// The template bodies exist only in this source file, so other files can link only against the
// types instantiated here. A new value type has to be added to CLI_FOR_EACH_SIMPLE_TYPE, or its
// use elsewhere fails at link time.
#define CLI_INSTANTIATE_SIMPLE_TYPE(T)                    \
    template class UnconstraintedSimpleTypeDefinition<T>; \
    template class SimpleTypeDefinition<T>;

CLI_FOR_EACH_SIMPLE_TYPE(CLI_INSTANTIATE_SIMPLE_TYPE)
#undef CLI_INSTANTIATE_SIMPLE_TYPE

}  // namespace cli
