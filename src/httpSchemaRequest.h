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

        // The stored "Last-Modified" text and the parsed body for `key`, or an
        // empty text and a null document.
        std::pair<std::string, std::unique_ptr<rapidjson::Document>> lookup(const std::string& key, bool serviceMode);
        // Stores the body and its "Last-Modified" text for `key`.
        void store(const std::string& key, bool serviceMode, const std::string& lastModified,
                   const std::vector<char>& body);
        void saveIndex();

        // Removes the "cache" folder of the settings folder with everything in
        // it (-clear_cache); the result of the removal is ignored.
        static void clear();

        // The body file name of a destination key.
        static std::string fileName(const std::string& key, bool serviceMode);

        const fs::NativePathPtr& folder() const { return cacheFolder_; }
        const rapidjson::Document& index() const { return index_; }

    private:
        void open(bool noCache);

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

    bool onRequestComplete(std::int32_t status) override;
    bool onResponseData(const char* bytes, std::size_t count) override;
    void onResponseHeader(const char* nameBegin, const char* nameEnd, const char* valueBegin,
                          const char* valueEnd) override;

    // Address, ":" and port: the cache key of the destination.
    std::string cacheKey() const;

private:
    HttpConnectionData& connection_;
    HttpRequest& request_;
    bool serviceMode_;
    std::shared_ptr<Cache> cache_;
    std::vector<char> body_;
    std::string lastModified_;
    rapidjson::Document schema_;
};

}  // namespace cli
