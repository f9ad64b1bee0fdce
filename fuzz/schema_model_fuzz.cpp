// Fuzz target for the client's schema reading: the parse that leaves the
// definitions and path items as text, the model and command tree built from
// it on demand, and the same built whole from the schema parsed whole.
//
// Input: a schema text.
//
// Invariants checked on every input:
// - the parse that leaves texts succeeds exactly when the whole parse does,
//   and its fast reading of the texts (its skim with any classifier)
//   gives the document, references and failure that the reader's own events
//   give, and the same parse reading the text back from a file through its
//   window gives them too;
// - when the whole build succeeds, every object found alone in a fresh tree
//   built on demand is the object of the whole tree, with the same commands,
//   and the tree built on demand and then finished is the whole tree, with
//   the same tags and categories read when first asked for;
// - a failure of either build is an exception of the client, never a crash,
//   a leak or undefined behaviour, and never the command line's syntax error
//   (the schema is the server's);
// - when the whole build succeeds, the reference documentation is described
//   and written (to a scratch file) or refused with a cause the user is
//   shown (a schema error, a bound, no documented object), never with an
//   internal or unexpected error; a document written sets each anchor once,
//   each of its links lands on one of them and each section title stands
//   after a blank line, one level at most below the title before it;
// - the REST change log of a model built as -genrestdocs builds it (links
//   left unresolved) is written (to a scratch file) whenever the schema's own
//   version is a version, whatever its version notes hold, and refused as
//   the server's fault naming that version otherwise.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "src/cliDocWriter.h"
#include "src/cliObject.h"
#include "src/exceptions.h"
#include "src/model.h"
#include "src/modelPath.h"
#include "src/platform/files.h"
#include "src/restChangelog.h"
#include "src/schemaDocument.h"
#include "src/schemaSkim.h"
#include "src/utilsJsonParse.h"
#include "tests/client/docs/docTestSupport.h"

namespace {

using cli::CliObject;

// Objects looked up alone are capped so that a large input stays quick.
const std::size_t k_max_lookups = 16;

std::string json_text(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string describe_object(const CliObject& object) {
    std::string text = "[" + object.path_ + "]" + (object.keepAsObject_ ? "k" : "") + " show=" +
                       (object.hasShow() ? object.show_.listShow_.path + "|" + object.show_.singleShow_.path : "-");
    for (const cli::CliAction& action : object.actions_) {
        text += " " + action.name_ + "=" + action.action_->fullPath() + "#" +
                std::to_string(static_cast<int>(action.action_->method_));
    }
    for (const cli::CliDownloadAction& download : object.downloads_)
        text += " download:" + download.name_ + "=" + download.action_->fullPath();
    text += " children:";
    for (const auto& child : object.children_) text += child.first + ",";
    return text;
}

void describe_tree(const CliObject& object, std::string& out) {
    out += describe_object(object) + "\n";
    for (const auto& child : object.children_) describe_tree(*child.second, out);
}

std::string describe_tags(cli::Model& model) {
    std::string text;
    for (const auto& tag : model.tags()) text += "tag " + tag.first + "=" + tag.second + "\n";
    for (const auto& entry : model.categories()) {
        text += "category " + entry.first + "=" + entry.second.name + "|" + entry.second.description + ":";
        for (const std::string& tag : entry.second.tags) text += " " + tag;
        text += "\n";
    }
    return text;
}

void collect_paths(const CliObject& object, std::vector<std::string>& paths) {
    if (!object.path_.empty()) paths.push_back(object.path_);
    for (const auto& child : object.children_) collect_paths(*child.second, paths);
}

// A model and its tree over the schema parsed with texts left, built on demand.
struct OnDemand {
    OnDemand(const rapidjson::Document& document, const cli::SchemaReferences& references) : root(&request) {
        model.reset(new cli::Model(cli::DeferredSchema{document, references}, &root, nullptr, nullptr, false,
                                   cli::Model::PathBuilding::onDemand));
        root.buildObjectsOnDemand(nullptr, &request, *model);
    }
    cli::HttpRequest* request = nullptr;
    CliObject root;
    std::unique_ptr<cli::Model> model;
};

void check(bool condition) {
    if (!condition) std::abort();
}

// A text of the server's schema is never the command line's mistake.
void check_not_syntax(const std::exception& e, const char* where) {
    if (dynamic_cast<const cli::SyntaxException*>(&e) == nullptr) return;
    std::fprintf(stderr, "%s: a syntax error from the schema: %s\n", where, e.what());
    std::abort();
}

// Writes the change log as -genrestdocs does, to a scratch file.
void write_changelog(const rapidjson::Document& document, const cli::SchemaReferences& references) {
    std::unique_ptr<cli::Model> model;
    try {
        model.reset(new cli::Model(cli::DeferredSchema{document, references}, nullptr, nullptr, nullptr, true));
    } catch (const std::exception& e) {
        // A schema the client refuses.
        check_not_syntax(e, "change log model");
        return;
    }
    const bool versioned = cli::readVersion(model->version_).has_value();
    std::FILE* file = std::tmpfile();
    check(file != nullptr);
    try {
        cli::RestChangelogWriter writer(cli::fs::FileHandle(file, std::fclose), "changelog", *model);
        check(versioned);
    } catch (const cli::ServerException& e) {
        check(!versioned);
        check(std::string(e.what()).find("\"" + model->version_ + "\"") != std::string::npos);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "change log: %s\n", e.what());
        std::abort();
    }
}

// Describes the tree's documented objects and writes them as the reference
// document does, to a scratch file. Only what names its cause to the user
// may stop it.
void write_documentation(CliObject& root, cli::Model& model) {
    try {
        rapidjson::Document document;
        root.describeDocumentation(model, document);
        std::FILE* file = std::tmpfile();
        check(file != nullptr);
        try {
            cli::CliDocWriter writer("documentation", document, file);
        } catch (...) {
            std::fclose(file);
            throw;
        }
        std::string written;
        std::rewind(file);
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) != 0;) written.append(buffer, got);
        check(std::ferror(file) == 0);
        std::fclose(file);
        const std::vector<std::string> faults = cli::test::documentFaults(written);
        if (!faults.empty()) {
            std::fprintf(stderr, "documentation: %zu faults, the first: %s\n", faults.size(), faults.front().c_str());
            std::abort();
        }
    } catch (const cli::ServerException&) {
    } catch (const cli::SchemaTooDeepException&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "documentation: %s\n", e.what());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    rapidjson::Document whole_document;
    const bool whole_parsed = cli::utils::parseJson(whole_document, text.data(), text.size()).ok();
    rapidjson::Document document;
    cli::SchemaReferences references;
    const cli::utils::JsonParseResult result =
        cli::utils::parseSchemaDeferred(document, references, text.data(), text.size());
    const bool parsed = result.ok();
    check(parsed == whole_parsed);
    // The fast reading of the texts against the reader's own events.
    rapidjson::Document by_reader;
    cli::SchemaReferences reader_references;
    const cli::utils::JsonParseResult reader_result =
        cli::utils::parseSchemaDeferredByReader(by_reader, reader_references, text.data(), text.size());
    check(reader_result.ok() == parsed);
    check(reader_result.result.Code() == result.result.Code());
    check(reader_result.result.Offset() == result.result.Offset());
    check(reader_result.tooDeep == result.tooDeep);
    check(reader_references == references);
    // The skim's portable classifier against the one chosen.
    rapidjson::Document portable;
    cli::SchemaReferences portable_references;
    cli::utils::skim::limitClassifiers(cli::utils::skim::Classification::portable);
    const cli::utils::JsonParseResult portable_result =
        cli::utils::parseSchemaDeferred(portable, portable_references, text.data(), text.size());
    cli::utils::skim::limitClassifiers(cli::utils::skim::Classification::avx512);
    check(portable_result.ok() == parsed);
    check(portable_result.result.Code() == result.result.Code());
    check(portable_result.result.Offset() == result.result.Offset());
    check(portable_references == references);
    // The text as it arrives into a file, read back from there.
    rapidjson::Document from_file;
    cli::SchemaReferences file_references;
    std::FILE* file = std::tmpfile();
    check(file != nullptr);
    check(std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0);
    cli::utils::JsonParseResult file_result;
    bool unreadable = true;
    {
        cli::utils::GrowingText growing(text.data());
        growing.grow(text.size());
        growing.end(true);
        const cli::platform::FileReader reader(file);
        file_result =
            cli::utils::parseSchemaDeferred(from_file, file_references, growing, reader, text.size(), unreadable);
    }
    std::fclose(file);
    check(!unreadable);
    check(file_result.ok() == parsed);
    check(file_result.result.Code() == result.result.Code());
    check(file_result.result.Offset() == result.result.Offset());
    check(file_result.tooDeep == result.tooDeep);
    check(file_references == references);
    if (!parsed) return 0;
    // As texts: the values' own comparison finds members by name, which a
    // repeated name defeats.
    check(json_text(by_reader) == json_text(document));
    check(json_text(portable) == json_text(document));
    check(json_text(from_file) == json_text(document));

    cli::HttpRequest* request = nullptr;
    CliObject whole_root(&request);
    std::string whole_tree;
    std::vector<std::string> paths;
    bool whole_built = false;
    try {
        cli::Model whole_model(whole_document, &whole_root, nullptr, nullptr, false);
        whole_root.buildObjects(nullptr, &request, whole_model);
        describe_tree(whole_root, whole_tree);
        collect_paths(whole_root, paths);
        whole_built = true;
        for (std::size_t i = 0; i < paths.size() && i < k_max_lookups; ++i) {
            OnDemand lazy(document, references);
            CliObject* found = lazy.root.findObject(paths[i]);
            check(found != nullptr);
            check(describe_object(*found) == describe_object(*whole_root.findObject(paths[i])));
        }
        OnDemand lazy(document, references);
        lazy.root.expandAll();
        std::string lazy_tree;
        describe_tree(lazy.root, lazy_tree);
        check(lazy_tree == whole_tree);
        // The tags and categories, read when first asked for.
        check(describe_tags(*lazy.model) == describe_tags(whole_model));
        write_documentation(whole_root, whole_model);
    } catch (const std::exception& e) {
        // A schema the client refuses; the builds on demand may refuse it
        // later or not at all (a path that names no object is never built).
        check(!whole_built);
        check_not_syntax(e, "model");
    }
    write_changelog(document, references);
    if (!whole_built) {
        try {
            OnDemand lazy(document, references);
            lazy.root.findObject("a");
            lazy.root.expandAll();
            lazy.model->tags();
        } catch (const std::exception& e) {
            // Refused on demand too.
            check_not_syntax(e, "model on demand");
        }
    }
    return 0;
}
