// The scalar definitions of the REST model over 24 value types: texts,
// booleans, integers of 8 to 64 bits, floating numbers, byte sizes over each
// numeric type, UTC date-times and times of day. The unconstrained form takes
// any value of its type; the constrained form adds an enumeration or a range
// and is replaced by the unconstrained one when the schema gives neither.
#pragma once

#include <rapidjson/document.h>

#include <memory>
#include <string>

#include "modelDefinitionBase.h"
#include "modelDefinitionsConstraints.h"
#include "utilsDateTime.h"
#include "utilsSize.h"

namespace cli {

// What a clear option stores: "null" and 16 bytes that are no UTF-8 text and
// none of which is zero. Request bodies send it as JSON null.
extern const std::string nullValueMarker;

// ---- JSON values of dates, times and sizes ------------------------------------------

namespace detail {
template <typename T, typename Allocator>
rapidjson::GenericValue<rapidjson::UTF8<>, Allocator> serverTextJson(const T& value, Allocator& allocator) {
    const std::string text = utils::toServerString<T>(value);
    return rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>(
        text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}
}  // namespace detail

// The ISO 8601 server text as a JSON string.
template <typename Allocator>
rapidjson::GenericValue<rapidjson::UTF8<>, Allocator> toJsonValue(const tz::utc_datetime_t& value,
                                                                  Allocator& allocator) {
    return detail::serverTextJson(value, allocator);
}

// The "HH:mm" server text as a JSON string.
template <typename Allocator>
rapidjson::GenericValue<rapidjson::UTF8<>, Allocator> toJsonValue(const tz::utc_abbreviated_time_t& value,
                                                                  Allocator& allocator) {
    return detail::serverTextJson(value, allocator);
}

// The plain byte count: a signed or unsigned integer, or a double (a float
// widened, so its exact value shows).
template <typename X, typename Allocator>
rapidjson::GenericValue<rapidjson::UTF8<>, Allocator> toJsonValue(const size::object_size_t<X>& value, Allocator&) {
    using Value = rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>;
    if constexpr (std::is_floating_point<X>::value) {
        return Value(static_cast<double>(value.value));
    } else if constexpr (std::is_signed<X>::value) {
        return Value(static_cast<std::int64_t>(value.value));
    } else {
        return Value(static_cast<std::uint64_t>(value.value));
    }
}

// A text part "name=v1&name=v2" of the values, names and values
// percent-encoded; empty for no values.
std::shared_ptr<HttpFormDataSourceBase> makeValuesFormPart(const std::string& fieldName, const ValueHolderList& values);

// ---- the simple type base ---------------------------------------------------------

class SimpleTypeBase : public DefinitionBase {
public:
    using DefinitionBase::DefinitionBase;
    // A copy of `base`'s base part with a fresh instance number.
    explicit SimpleTypeBase(const DefinitionBase& base) : DefinitionBase(base) {}

    // The texts stored under the instance number in `context` itself, in
    // storing order.
    ValueHolderList collectValues(const value_context_t& context) const;
    // A bare argument "<metaWord>" storing under the instance number, wrapped
    // by wrapValueNode.
    ParseNodePtr buildValueNode(const std::string& name, const std::string& metaWord, const ParseNodeWeak& successor,
                                SessionContext* session, bool valueOnly) const;
    // "-name" in front of the value node, and for a nullable definition (unless
    // `valueOnly`) the alternative "-clear_name" that stores nullValueMarker.
    ParseNodePtr wrapValueNode(const std::string& name, const ParseNodePtr& valueNode, const ParseNodeWeak& successor,
                               SessionContext* session, bool valueOnly) const;
    // A text part "name=v1&name=v2", names and values percent-encoded; empty
    // for no values.
    std::shared_ptr<HttpFormDataSourceBase> makeFormPart(const std::string& fieldName,
                                                         const ValueHolderList& values) const;
    // {"type", "description" (when set), the base's meta data}.
    rapidjson::Value addMetaDescription(const std::string& typeText, JsonAllocator& allocator) const;
};

// ---- unconstrained definitions ----------------------------------------------------

// One scalar value of type T without enumeration or range. Made only by
// clone: of another one, or as the twin of a constrained definition without
// constraints.
template <typename T>
class UnconstraintedSimpleTypeDefinition : public SimpleTypeBase {
public:
    UnconstraintedSimpleTypeDefinition(const std::string& jsonPath, const rapidjson::Value& schema);
    // A copy of `base`'s base part with a fresh instance number.
    explicit UnconstraintedSimpleTypeDefinition(const DefinitionBase& base);

    std::shared_ptr<DefinitionBase> resolve() override;
    std::shared_ptr<DefinitionBase> clone() override;
    // Refuses a cleared value: no path, query or form can carry null.
    ValueHolderList getValues(const value_context_t& context) const override;
    DefinitionJson getJson(const value_context_t& context, WipingPoolAllocator& allocator) const override;
    ParseNodePtr graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) override;
    bool isTheSame(const std::shared_ptr<DefinitionBase>& other) const override;
    void observe(const std::string& path, const rapidjson::Value& value,
                 ModelDefinitionObserver& observer) const override;
    std::shared_ptr<HttpFormDataSourceBase> getForm(const std::string& fieldName,
                                                    const value_context_t& context) const override;
    std::string convertToServerFormat(const std::string& text, bool skipRangeCheck) const override;
    std::string formatDescription(bool plural) const override;
    rapidjson::Value metaDescription(JsonAllocator& allocator) const override;

    // The user's text as T; conversion errors are syntax errors.
    virtual T parseValue(const std::string& text, bool skipRangeCheck) const;
    // The grammar of `graph` without the clear alternative.
    virtual ParseNodePtr graphValueOnly(const std::string& name, const ParseNodeWeak& successor,
                                        SessionContext* session);

protected:
    // One stored text as JSON: null for the marker, else the parsed value.
    WipingValue valueToJson(const std::string& text, WipingPoolAllocator& allocator) const;
};

// ---- constrained definitions --------------------------------------------------------

// Lets code that does not know T ask for the version notes of enumeration values.
class SimpleTypeDefinitionWithConstraints {
public:
    virtual ~SimpleTypeDefinitionWithConstraints();
    // The notes of the enumeration values, or null when none has any.
    virtual const ModelValueVersionData* valueVersionData() const = 0;
};

template <typename T>
class SimpleTypeDefinition : public UnconstraintedSimpleTypeDefinition<T>, public SimpleTypeDefinitionWithConstraints {
public:
    // Reads the base part, "enum" and, for numbers, sizes and times, the range.
    // A boolean gets the boolean words as its enumeration and reads neither.
    SimpleTypeDefinition(const std::string& jsonPath, const rapidjson::Value& schema);
    // Shares the enumeration and the range; takes a fresh instance number.
    SimpleTypeDefinition(const SimpleTypeDefinition& other);
    ~SimpleTypeDefinition() override;

    // Empty with a constraint; else the unconstrained twin.
    std::shared_ptr<DefinitionBase> resolve() override;
    std::shared_ptr<DefinitionBase> clone() override;
    ParseNodePtr graph(const std::string& name, const ParseNodeWeak& successor, SessionContext* session) override;
    bool isTheSame(const std::shared_ptr<DefinitionBase>& other) const override;
    std::string formatDescription(bool plural) const override;
    // With an enumeration the listed words alone decide; else T's converter,
    // then (unless skipped) the range check.
    T parseValue(const std::string& text, bool skipRangeCheck) const override;
    ParseNodePtr graphValueOnly(const std::string& name, const ParseNodeWeak& successor,
                                SessionContext* session) override;
    const ModelValueVersionData* valueVersionData() const override;

    std::shared_ptr<EnumerationConstaraint<T>> enumeration_;
    const ValueRange<T>* range_ = nullptr;

private:
    ParseNodePtr buildConstrainedNode(const std::string& name, const ParseNodeWeak& successor, SessionContext* session,
                                      bool valueOnly);
};

// ---- the instances ------------------------------------------------------------------

#define CLI_FOR_EACH_SIMPLE_TYPE(X) \
    X(std::string)                  \
    X(bool)                         \
    CLI_FOR_EACH_CONSTRAINED_TYPE(X)

#define CLI_DECLARE_SIMPLE_TYPE(T)                               \
    extern template class UnconstraintedSimpleTypeDefinition<T>; \
    extern template class SimpleTypeDefinition<T>;

CLI_FOR_EACH_SIMPLE_TYPE(CLI_DECLARE_SIMPLE_TYPE)
#undef CLI_DECLARE_SIMPLE_TYPE

}  // namespace cli
