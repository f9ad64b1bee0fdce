// Helpers of the model tests: definitions built from small schema snippets,
// values stored as the grammar stores them, an observer that records what a
// reply walk reports, and a capture of the trace lines written meanwhile.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdlib.h>

#include <clocale>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/grammar/grammarTestSupport.h"
#include "modelDefinitionObserver.h"
#include "modelDefinitions.h"
#include "utilsTracing.h"

namespace cli {
namespace test {

inline const char* const testPath = "#/definitions/volume/properties/size";

// A definition of class D built from a schema snippet.
template <typename D>
std::shared_ptr<D> makeDefinition(const std::string& schemaText, const std::string& path = testPath) {
    rapidjson::Document schema;
    schema.Parse(schemaText.c_str());
    EXPECT_FALSE(schema.HasParseError()) << schemaText;
    return std::make_shared<D>(path, schema);
}

// The unconstrained twin that resolving a definition without constraints
// gives; for sizes over signed and floating types, which always keep their
// range, the unconstrained definition of the same schema.
template <typename T>
std::shared_ptr<UnconstraintedSimpleTypeDefinition<T>> makeTwin(const std::string& schemaText = "{}") {
    auto constrained = makeDefinition<SimpleTypeDefinition<T>>(schemaText);
    auto twin = std::dynamic_pointer_cast<UnconstraintedSimpleTypeDefinition<T>>(constrained->resolve());
    if (twin == nullptr) {
        EXPECT_NE(constrained->range_, nullptr) << schemaText;
        twin = makeDefinition<UnconstraintedSimpleTypeDefinition<T>>(schemaText);
    }
    return twin;
}

// Compact JSON text of a value.
template <typename Value>
std::string jsonText(const Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// How many times `part` stands in `text`.
inline std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A value scope holding texts under a definition's number, as the grammar
// stores them.
struct StoredValues {
    StoredValues(const DefinitionBase& definition, const std::vector<std::string>& texts) {
        for (const std::string& text : texts) session.context.setValue(definition.instanceNumber_, text);
    }
    const value_context_t& scope() const { return *session.context.root; }
    TestSession session;
};

// getJson of stored texts as compact text; "<absent>" when not present.
inline std::string jsonOf(const DefinitionBase& definition, const std::vector<std::string>& texts) {
    StoredValues stored(definition, texts);
    WipingDocument document;
    DefinitionJson json = definition.getJson(stored.scope(), document.GetAllocator());
    return json.present ? jsonText(json.value) : std::string("<absent>");
}

// getValues of stored texts.
inline std::vector<std::string> valuesOf(const DefinitionBase& definition, const std::vector<std::string>& texts) {
    StoredValues stored(definition, texts);
    std::vector<std::string> out;
    for (const ValueHolderPtr& holder : definition.getValues(stored.scope())) out.emplace_back(holder->value());
    return out;
}

// The message of the exception E that `run` throws, or "<no throw>".
template <typename E, typename Run>
std::string messageOf(Run run) {
    try {
        run();
    } catch (const E& e) {
        return e.what();
    }
    return "<no throw>";
}

class RecordingObserver : public ModelDefinitionObserver {
public:
    void setRecordIndex(int index) override { events.push_back("index:" + std::to_string(index)); }
    void setColumns(const std::vector<ColumnRequest>&) override { events.push_back("columns"); }
    void beginList() override { events.push_back("list"); }
    void endList() override { events.push_back("end list"); }
    void beginObject() override { events.push_back("{"); }
    void endObject() override { events.push_back("}"); }
    void beginMember(const std::string& name) override { events.push_back("member:" + name); }
    void endMember() override { events.push_back("end member"); }
    void beginArray() override { events.push_back("["); }
    void endArray() override { events.push_back("]"); }
    void onNull(NoData) override { events.push_back("null"); }
    void onWrongData(NoData) override { events.push_back("wrong"); }
    void onString(const std::string& text) override { events.push_back("string:" + text); }
    void onBool(bool value) override { events.push_back(value ? "bool:true" : "bool:false"); }
    void onSigned(std::int64_t value) override { events.push_back("signed:" + std::to_string(value)); }
    void onUnsigned(std::uint64_t value) override { events.push_back("unsigned:" + std::to_string(value)); }
    void onDouble(double value) override { events.push_back("double:" + exact(value)); }
    void onSignedSize(const size::object_size_t<long long>& value) override {
        events.push_back("signed size:" + std::to_string(value.value));
    }
    void onUnsignedSize(const size::object_size_t<unsigned long long>& value) override {
        events.push_back("unsigned size:" + std::to_string(value.value));
    }
    void onDoubleSize(const size::object_size_t<double>& value) override {
        events.push_back("double size:" + exact(value.value));
    }
    void onDateTime(const tz::utc_datetime_t& value) override {
        events.push_back("date time:" + std::to_string(value.seconds) + "." + std::to_string(value.microseconds));
    }
    void onAbbreviatedTime(const tz::utc_abbreviated_time_t& value) override {
        events.push_back("time of day:" + std::to_string(value.seconds));
    }
    void onUntyped(const std::string& json) override { events.push_back("untyped:" + json); }

    static std::string exact(double value) {
        std::ostringstream text;
        text.precision(17);
        text << value;
        return text.str();
    }

    std::vector<std::string> events;
};

// Tests of values in the "C" locale with the local zone at UTC: display texts
// of numbers and times do not depend on the machine.
class UtcCLocaleTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedOffset_ = tz::zoneOffsetSeconds;
        savedFromSystem_ = tz::zoneFromSystem;
        tz::zoneOffsetSeconds = 0;
        tz::zoneFromSystem = false;
        std::setlocale(LC_ALL, "C");
    }
    void TearDown() override {
        tz::zoneOffsetSeconds = savedOffset_;
        tz::zoneFromSystem = savedFromSystem_;
    }

private:
    std::int32_t savedOffset_ = 0;
    bool savedFromSystem_ = false;
};

// Trace lines written while it lives go to standard error (no trace file is
// opened), which it captures; the settings folder is a temporary one.
class TraceCapture {
public:
    TraceCapture() {
        char folder[] = "/tmp/halv_model_trace_XXXXXX";
        if (::mkdtemp(folder) != nullptr) folder_ = folder;
        ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
        tracer_ = std::make_unique<Tracer>();
        globalTracer.store(tracer_.get());
        ::testing::internal::CaptureStderr();
    }
    ~TraceCapture() { finish(); }

    // The captured text; tracing ends.
    std::string finish() {
        if (tracer_) {
            text_ = ::testing::internal::GetCapturedStderr();
            globalTracer.store(nullptr);
            tracer_.reset();
            ::unsetenv("XDG_DATA_HOME");
            std::error_code ignored;
            if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
        }
        return text_;
    }

private:
    std::string folder_;
    std::unique_ptr<Tracer> tracer_;
    std::string text_;
};

}  // namespace test
}  // namespace cli
