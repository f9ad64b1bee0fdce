// The REST schema request and its per-destination cache in the settings
// folder.
//
// The schema is fetched with one GET; a copy is kept in the "cache" folder so
// that later runs send "If-Modified-Since" and take the cached copy on 304.
// The cache index ("cache/config.json") holds one member per destination key
// (address, ":" and port) with the "Last-Modified" text of the stored body
// ("Last-Modified-Svc" for the service-mode body) and the checksum of its
// bytes ("Checksum", "Checksum-Svc"), written together with the text once
// the body is in place. A body that does not match its checksum (a crash
// left zeros in it, a byte changed), or has none, is never used: it is
// dropped and the schema downloaded again. Each body file is named
// after the destination key with every character outside letters, digits,
// "-", "_" and "." written as %XX (a leading "." too), so an address can
// neither leave the cache folder nor name another file, and two ports of one
// host keep their own copies.
#pragma once

#include <rapidjson/document.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "httpRequest.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "schemaDocument.h"
#include "schemaIndex.h"
#include "utilsFilesystemCommon.h"
#include "utilsUnicode.h"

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
        // Waits for a read started by readAhead() that no request took.
        ~Cache();
        Cache(const Cache&) = delete;
        Cache& operator=(const Cache&) = delete;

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
        // An entry of the index with its body file open, not yet read.
        struct Candidate {
            std::string lastModified;
            // The body's checksum as the index keeps it (SchemaBodyChecksum).
            std::uint64_t checksum = 0;
            fs::FileHandle file;
            // The cache folder and the body file's name in it (for its index).
            fs::NativePathPtr folder;
            std::string name;
        };
        // The first half of lookup: the entry of `key` with its body file
        // opened, or a null file (an unusable entry is dropped as lookup
        // drops it).
        Candidate find(const std::string& key, bool serviceMode);
        // The second half: checks the candidate's body file against its
        // checksum and parses it into `entry` as lookup does; false (and
        // `entry` empty) when it is damaged or does not parse. It
        // touches neither the index nor the folder, so it may run on another
        // thread while the request is under way.
        static bool read(const Candidate& candidate, bool definitionsAsText, Entry& entry);
        // Drops the "Last-Modified" text of `key` (a body file that did not
        // parse), so that the next request is not a conditional one.
        void forget(const std::string& key, bool serviceMode);
        // Drops the entry of `key` and its body file: a copy that must not be
        // used again.
        void discard(const std::string& key, bool serviceMode);
        // Stores the body and its "Last-Modified" text (and checksum) for `key`.
        void store(const std::string& key, bool serviceMode, const std::string& lastModified,
                   const std::vector<char>& body);
        // A new, private file in the cache folder that a body is written to
        // as it arrives; null (and `temporaryName` empty) without a cache.
        fs::FileHandle beginBody(const std::string& key, bool serviceMode, std::string& temporaryName);
        // Moves a complete body written through beginBody into place as the
        // entry of `key` with the checksum of its bytes, or removes it when
        // it is not to be kept (no "Last-Modified" text, no key); true when
        // it is in place.
        bool commitBody(const std::string& key, bool serviceMode, const std::string& lastModified,
                        std::uint64_t checksum, const std::string& temporaryName);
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
        // The name of the index kept beside that body file (schemaIndex.h):
        // a run whose cached body is current reads the index and only the
        // parts of the body it needs. A body stored without the index (by an
        // earlier version, or when the index cannot be written) is read
        // whole, and its index made then.
        static std::string indexFileName(const std::string& key, bool serviceMode);
        // Writes the index of a body just stored for `key`, parsed by
        // parseSchemaDeferred from its `length` bytes at `text`.
        void storeIndex(const std::string& key, bool serviceMode, const std::string& lastModified,
                        const rapidjson::Value& document, const SchemaReferences& references, const char* text,
                        std::size_t length);

        // Starts parsing the cached body of `key` on a thread of its own, as
        // the request's fetch (fetchDeferred() with `definitionsAsText`)
        // would, while the caller still prepares its connection. The
        // request of that key, mode and kind takes the parse over; any
        // other request, or none, waits for it and drops it. Nothing is
        // started without a cached body.
        void readAhead(const std::string& key, bool serviceMode, bool definitionsAsText);

        const fs::NativePathPtr& folder() const { return cacheFolder_; }
        const rapidjson::Document& index() const { return index_; }

    private:
        friend class HttpSchemaRequest;
        struct Ahead;
        void open(bool noCache);
        void recordEntry(const std::string& key, bool serviceMode, const std::string& lastModified,
                         std::uint64_t checksum);
        // Reads the index file (or its backup) into the index; an empty one
        // when neither can be read.
        void readIndex();
        // Applies `change` to the index as it is on disk and writes it back,
        // all under the cache folder's lock.
        void updateIndex(const std::function<void(rapidjson::Document&)>& change);
        // The read of readAhead() when it is of `key`, `serviceMode` and
        // `definitionsAsText`; null otherwise (a read of something else
        // ends first).
        std::unique_ptr<Ahead> takeAhead(const std::string& key, bool serviceMode, bool definitionsAsText);

        fs::NativePathPtr settingsFolder_;
        fs::NativePathPtr cacheFolder_;
        rapidjson::Document index_;
        bool indexExisted_ = false;
        std::unique_ptr<Ahead> ahead_;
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
    // A 304 to a conditional request, and a client error that refuses its
    // condition.
    bool takesStatus(std::int32_t status) const override;
    bool onResponseData(const char* bytes, std::size_t count) override;
    void onResponseHeader(const char* nameBegin, const char* nameEnd, const char* valueBegin,
                          const char* valueEnd) override;

    // Address, ":" and port: the cache key of the destination.
    std::string cacheKey() const;
    static std::string cacheKeyOf(const HttpConnectionData& connection);
    // Drops this destination's cached schema, when the model could not be
    // built from it: the next run downloads the schema again.
    void discardCached();

    // Whether `text` is an HTTP date, the only "Last-Modified" text kept and
    // sent back as "If-Modified-Since".
    static bool isHttpDate(const std::string& text);
    // The longest HTTP date, in bytes, with room to spare.
    static constexpr std::size_t maxHttpDateLength = 40;

    // The largest schema accepted, in bytes.
    static constexpr std::uint64_t sizeLimit = 256ull * 1024 * 1024;

private:
    HttpConnectionData& connection_;
    HttpRequest& request_;
    bool serviceMode_;
    std::shared_ptr<Cache> cache_;
    rapidjson::Document& fetchAs(bool definitionsAsText);
    // One GET of the schema; with `lastModified` a conditional one.
    void download(const std::string* lastModified);
    void openBodyFile();
    // True when the body file was kept (moved into place as the entry).
    bool closeBodyFile(bool keep);
    // Waits for the body writer to write what is in place and ends it (a
    // failed write drops the file); the rest is written by writeBody().
    void stopBodyWriter();
    // Writes what the body file lacks of the body: with `all` everything,
    // else only a piece of a good size (a failure drops the file).
    void writeBody(bool all);
    // Makes the body file and maps it for a body that goes to the file
    // alone (bodyInFile_); false when it cannot, and the body is then kept
    // in memory.
    bool beginBodyInFile();
    // The body file writes each piece at once, with no buffer of its own.
    void unbufferBodyFile();
    // Takes a body that went to its file alone into memory, where the rest
    // of it goes: the parse over the mapping ends, and with `keepFile`
    // false (the file could not be written) the file is dropped.
    // False when it could not be taken into memory.
    bool bodyFromFile(bool keepFile);
    // The body received so far, in memory or in its mapped file.
    const char* bodyText() const { return bodyInFile_ ? bodyMap_.data() : body_.data(); }
    std::size_t bodyLength() const { return bodyInFile_ ? bodyWritten_ : body_.size(); }
    // Writes the pieces of a body in its file that wait in bodyPending_;
    // false when the write failed (they are still there then).
    bool flushPendingBody();

    // Parses a cached body on a thread of its own from construction until
    // finish() (or the end of its scope) waits for it.
    class CacheReader {
    public:
        CacheReader(const Cache::Candidate& candidate, bool definitionsAsText, Cache::Entry& entry);
        ~CacheReader();
        CacheReader(const CacheReader&) = delete;
        CacheReader& operator=(const CacheReader&) = delete;
        // Waits for the parse (or runs it here when no thread could be
        // started); whether the body parsed.
        bool finish();

    private:
        const Cache::Candidate& candidate_;
        const bool definitionsAsText_;
        Cache::Entry& entry_;
        bool parsed_ = false;
        bool done_ = false;
        std::thread worker_;
    };

    // Parses the body on a thread of its own while it arrives into `body_`
    // (whose room was reserved for all of it), as parseSchemaDeferred
    // parses it whole.
    class BodyParser {
    public:
        explicit BodyParser(const char* base);
        // A body that arrives into `file` (announced as `length` bytes), to
        // which the document is to refer at `base`: it is read back from
        // the file, not through `base`.
        BodyParser(const char* base, std::FILE* file, std::size_t length);
        // A parse not finished sees its text cut short; waits for it.
        ~BodyParser();
        BodyParser(const BodyParser&) = delete;
        BodyParser& operator=(const BodyParser&) = delete;
        // The first `available` bytes of the body are in place.
        void grow(std::size_t available) { text_.grow(available); }
        // The body is complete: waits for the parse and hands over its
        // result as parseSchemaDeferred does.
        utils::JsonParseResult finish(rapidjson::Document& document, SchemaReferences& references);
        // The parse failed because the body's file could not be read.
        bool unreadable() const { return unreadable_; }

    private:
        utils::GrowingText text_;
        std::unique_ptr<platform::FileReader> file_;
        bool unreadable_ = false;
        rapidjson::Document document_;
        SchemaReferences references_;
        utils::JsonParseResult result_;
        std::thread worker_;
    };

    // Writes the body to its cache file on a thread of its own while it
    // arrives into `body_` (until the buffer has to move), so that the copy
    // into the file does not hold up the transfer.
    class BodyWriter {
    public:
        // From `written` bytes of `base` on, which the file already holds.
        // While nothing is to be written it backs the pages of the body's
        // room, up to `room` bytes, ahead of the transfer.
        BodyWriter(std::FILE* file, char* base, std::size_t written, std::size_t room);
        // A writer not finished stops after the piece it is writing; waits
        // for it.
        ~BodyWriter();
        BodyWriter(const BodyWriter&) = delete;
        BodyWriter& operator=(const BodyWriter&) = delete;
        // The first `available` bytes of the body are in place.
        void grow(std::size_t available);
        // Writes the rest of what is in place and waits for it; false when a
        // write failed. `written`: the bytes of the body the file holds.
        bool finish(std::size_t& written);

    private:
        void run();

        std::FILE* const file_;
        char* const base_;
        const std::size_t room_;
        std::size_t written_;
        std::mutex lock_;
        std::condition_variable changed_;
        std::size_t available_;
        // The room is backed up to here (or to the bytes in place).
        std::size_t backed_;
        bool ended_ = false;
        bool stopped_ = false;
        bool failed_ = false;
        std::thread worker_;
    };

    std::vector<char> body_;
    // A body of an announced length that is to be parsed as it arrives
    // goes to its cache file alone, as it arrives, and is read back through
    // the file's mapping: the file's pages are the only copy of it, instead
    // of a buffer as large beside them. `announced_` is the room mapped.
    bool bodyToFileWanted_ = false;
    bool bodyInFile_ = false;
    std::size_t announced_ = 0;
    platform::MappedFile bodyMap_;
    // The pieces of such a body wait here to be written to its file in a few
    // large writes instead of one per piece as it arrives; `bodyWritten_`
    // bytes of it are in the file.
    std::vector<char> bodyPending_;
    // The body is parsed as it arrives: its room is reserved and it is
    // parsed with the definitions as text.
    bool bodyStreamable_ = false;
    std::unique_ptr<BodyParser> bodyParser_;
    std::unique_ptr<BodyWriter> bodyWriter_;
    // Bytes received of the current body, their checksum and whether they
    // are UTF-8; the body was refused as too large.
    std::uint64_t received_ = 0;
    utils::SchemaBodyChecksum receivedSum_;
    utils::Utf8Checker receivedText_;
    bool tooLarge_ = false;
    // The cache file the current body is written to as it arrives, and the
    // bytes of the body written to it.
    fs::FileHandle bodyFile_;
    std::size_t bodyWritten_ = 0;
    std::string bodyFileName_;
    std::string lastModified_;
    // The body file is to be made when the first bytes of a body arrive.
    bool bodyFileWanted_ = false;
    // The pages of the body's reserved room are to be backed when the first
    // bytes arrive.
    bool bodyBackingWanted_ = false;
    // The last request was answered 304.
    bool notModified_ = false;
    // The last request asked for the schema only if it changed (it named the
    // cached copy's date): only such a request may be answered 304.
    bool conditional_ = false;
    // The status with which the server refused the last request's condition
    // (a client error); 0 when it did not.
    std::int32_t conditionRefused_ = 0;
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
