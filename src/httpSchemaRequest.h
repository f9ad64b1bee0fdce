// The REST schema request and its per-destination cache in the settings
// folder.
//
// The schema is fetched with one GET; a copy is kept in the "cache" folder so
// that later runs send "If-Modified-Since" and take the cached copy on 304.
// The cache index ("cache/config.json") holds one member per destination key
// (address, ":" and port) with the "Last-Modified" text of the stored body
// ("Last-Modified-Svc" for the service-mode body). Each body file is named
// after the destination key with every character outside letters, digits,
// "-", "_" and "." written as %XX (a leading "." too), so an address can
// neither leave the cache folder nor name another file, and two ports of one
// host keep their own copies.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "httpRequest.h"
#include "platform/memory.h"
#include "schemaDocument.h"
#include "utilsFilesystemCommon.h"

namespace cli {

class HttpConnectionData;

class HttpSchemaRequest : public HttpRequestCompleteHandlerBase,
                          public HttpResponseDataHandlerBase,
                          public HttpResponseHeaderHandlerBase {
public:
    class Cache {
    public:
        // Opens the cache folder and reads its index; with `noCache` (or
        // without a settings folder) nothing is ever read or written.
        explicit Cache(bool noCache);
        // For tests: the cache under `settingsFolder`.
        Cache(bool noCache, const fs::NativePathPtr& settingsFolder);

        // A cached schema: its "Last-Modified" text and the body parsed in
        // place (the document's strings point into `text`), or with
        // `definitionsAsText` parsed as parseSchemaDeferred does (the
        // definitions refer to the mapped file, or to `text` where it could
        // not be mapped; their references in `references`).
        struct Entry {
            std::string lastModified;
            std::unique_ptr<rapidjson::Document> document;
            std::vector<char> text;
            platform::MappedFile mapped;
            SchemaReferences references;
        };
        // The entry of `key`, or one with an empty text and a null document.
        Entry lookup(const std::string& key, bool serviceMode, bool definitionsAsText = false);
        // Stores the body and its "Last-Modified" text for `key`.
        void store(const std::string& key, bool serviceMode, const std::string& lastModified,
                   const std::vector<char>& body);
        // A new, private file in the cache folder that a body is written to
        // as it arrives; null (and `temporaryName` empty) without a cache.
        fs::FileHandle beginBody(const std::string& key, bool serviceMode, std::string& temporaryName);
        // Moves a complete body written through beginBody into place as the
        // entry of `key`, or removes it when it is not to be kept (no
        // "Last-Modified" text, no key).
        void commitBody(const std::string& key, bool serviceMode, const std::string& lastModified,
                        const std::string& temporaryName);
        // Removes a body file of beginBody that is not to be kept.
        void discardBody(const std::string& temporaryName);
        void saveIndex();

        // Removes the "cache" folder of the settings folder with everything in
        // it (-clear_cache); the result of the removal is ignored. A symbolic
        // link in the folder's place is removed itself (never what it points
        // to); the returned note says so ("" otherwise).
        static std::string clear();

        // The body file name of a destination key.
        static std::string fileName(const std::string& key, bool serviceMode);

        const fs::NativePathPtr& folder() const { return cacheFolder_; }
        const rapidjson::Document& index() const { return index_; }

    private:
        void open(bool noCache);
        void recordEntry(const std::string& key, bool serviceMode, const std::string& lastModified);

        fs::NativePathPtr settingsFolder_;
        fs::NativePathPtr cacheFolder_;
        rapidjson::Document index_;
        bool indexExisted_ = false;
    };

    HttpSchemaRequest(bool noCache, bool serviceMode, HttpConnectionData& connection, HttpRequest& request);
    // For tests: the cache is given.
    HttpSchemaRequest(std::shared_ptr<Cache> cache, bool serviceMode, HttpConnectionData& connection,
                      HttpRequest& request);
    ~HttpSchemaRequest() override;

    // One conditional download; the document stays valid until the next call.
    rapidjson::Document& fetch();
    // The same download parsed by parseSchemaDeferred: the named definitions
    // stay text until the model asks for them. Valid until the next call.
    DeferredSchema fetchDeferred();

    bool onRequestComplete(std::int32_t status) override;
    bool onResponseData(const char* bytes, std::size_t count) override;
    void onResponseHeader(const char* nameBegin, const char* nameEnd, const char* valueBegin,
                          const char* valueEnd) override;

    // Address, ":" and port: the cache key of the destination.
    std::string cacheKey() const;

    // The largest schema accepted, in bytes.
    static constexpr std::uint64_t sizeLimit = 256ull * 1024 * 1024;

private:
    HttpConnectionData& connection_;
    HttpRequest& request_;
    bool serviceMode_;
    std::shared_ptr<Cache> cache_;
    rapidjson::Document& fetchAs(bool definitionsAsText);
    void openBodyFile();
    void closeBodyFile(bool keep);

    std::vector<char> body_;
    // Bytes received of the current body; the body was refused as too large.
    std::uint64_t received_ = 0;
    bool tooLarge_ = false;
    // The cache file the current body is written to as it arrives, and its
    // write buffer (which outlives it).
    std::vector<char> bodyFileBuffer_;
    fs::FileHandle bodyFile_;
    std::string bodyFileName_;
    std::string lastModified_;
    // The cached body a schema taken from the cache was parsed from.
    std::vector<char> cachedText_;
    platform::MappedFile cachedMap_;
    rapidjson::Document schema_;
    // The current parse leaves the definitions as text (fetchDeferred); the
    // references found in them.
    bool definitionsAsText_ = false;
    SchemaReferences references_;
};

}  // namespace cli
