// Request bodies: an in-memory JSON body and a streamed multipart/form-data
// body made of file, JSON and text parts.
//
// Bodies may carry passwords, so JSON text lives in memory that is wiped
// before it is freed.
#pragma once

#include <rapidjson/allocators.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "httpRequest.h"
#include "utilsFilesystemCommon.h"

namespace cli {

class HttpBodyProviderBase {
public:
    virtual ~HttpBodyProviderBase() = default;
    // Bytes of the whole body; -1 when not known in advance.
    virtual std::int64_t size() = 0;
    // Its type may hold a password: what it sends is not traced.
    virtual bool isSensitive() = 0;
    // It holds a password-format value given to the request: the request
    // carries a secret wherever its body goes.
    virtual bool holdsSecret() { return false; }
};

class HttpPostFieldsProviderBase : public HttpBodyProviderBase {
public:
    // The whole body, NUL-terminated.
    virtual const char* data() = 0;
};

class HttpStreamingDataProviderBase : public HttpBodyProviderBase {
public:
    // A source failed while being read.
    virtual bool hasError() = 0;
    // The body holds a file.
    virtual bool hasBinaryData() = 0;
    // Copies up to `length` further bytes; fewer than `length` ends the body.
    virtual std::size_t read(char* buffer, std::size_t length) = 0;
};

class HttpFormDataSourceBase {
public:
    virtual ~HttpFormDataSourceBase() = default;
    virtual bool hasError() = 0;
    virtual bool isFile() = 0;
    // The part's bytes including its part header; -1 when not known.
    virtual std::int64_t size() = 0;
    virtual std::size_t read(char* buffer, std::size_t length) = 0;
};

// Heap memory with its size in front; every release overwrites the bytes with
// zeros first. Usable as a RapidJSON base allocator.
class WipingAllocator {
public:
    static const bool kNeedFree = true;
    void* Malloc(std::size_t size);
    void* Realloc(void* originalPtr, std::size_t originalSize, std::size_t newSize);
    static void Free(void* ptr);
    bool operator==(const WipingAllocator&) const { return true; }
    bool operator!=(const WipingAllocator&) const { return false; }
};

using WipingPoolAllocator = rapidjson::MemoryPoolAllocator<WipingAllocator>;
using WipingDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, WipingPoolAllocator, WipingAllocator>;
using WipingValue = rapidjson::GenericValue<rapidjson::UTF8<>, WipingPoolAllocator>;
using WipingStringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, WipingAllocator>;

class HttpJsonBodyProvider : public HttpPostFieldsProviderBase {
public:
    HttpJsonBodyProvider();
    ~HttpJsonBodyProvider() override;

    std::int64_t size() override;
    bool isSensitive() override { return sensitive; }
    bool holdsSecret() override { return secretGiven; }
    const char* data() override;

    // Build values with this allocator so that every piece lives in wiped memory.
    WipingPoolAllocator& allocator() { return document_.GetAllocator(); }
    // Moves the value in (the caller's is left null) and serialises it.
    void setJson(WipingValue& value);
    static void addContentTypeHeader(HttpHeaders& headers);

    bool sensitive = false;
    bool secretGiven = false;

private:
    WipingDocument document_;
    WipingStringBuffer buffer_;
};

class HttpFormData : public HttpStreamingDataProviderBase {
public:
    HttpFormData();
    // For tests: a fixed boundary.
    explicit HttpFormData(const std::string& boundary);

    std::int64_t size() override;
    bool isSensitive() override { return sensitive; }
    bool holdsSecret() override { return secretGiven; }
    bool hasError() override;
    bool hasBinaryData() override;
    std::size_t read(char* buffer, std::size_t length) override;

    void addPart(const std::shared_ptr<HttpFormDataSourceBase>& part);
    std::size_t partCount() const { return parts_.size(); }
    void addContentTypeHeader(HttpHeaders& headers) const;
    const std::string& boundary() const { return boundary_; }

    // "halvcmd", "Boundary" and 16 random characters.
    static std::string makeBoundary();

    bool sensitive = false;
    bool secretGiven = false;

private:
    enum State { opening, part, separator, closing, done };

    bool copyDelimiter(const std::string& text, char* buffer, std::size_t room, std::size_t& written);

    std::string boundary_;
    std::string opening_;
    std::string separator_;
    std::string closing_;
    std::list<std::shared_ptr<HttpFormDataSourceBase>> parts_;
    std::list<std::shared_ptr<HttpFormDataSourceBase>>::iterator current_;
    State state_ = opening;
    std::uint64_t offset_ = 0;
};

// The value of a name or filename parameter of a part header: double quote,
// carriage return and line feed are written as %22, %0D and %0A, so no value
// can end its quotes or start a header line of its own.
std::string escapeFormFieldValue(const std::string& text);

class HttpFormDataSourceFile : public HttpFormDataSourceBase {
public:
    // Opens the file; FailedToOpenFileForReadException when it cannot.
    HttpFormDataSourceFile(const std::string& fieldName, const std::string& path);

    bool hasError() override;
    bool isFile() override { return true; }
    std::int64_t size() override;
    std::size_t read(char* buffer, std::size_t length) override;

private:
    std::string path_;
    std::string header_;
    fs::FileHandle file_;
    std::size_t headerOffset_ = 0;
    // The content length announced by size(); the part sends exactly that many
    // bytes, and a file that ends sooner is a read error (the body length is
    // already promised to the server).
    std::int64_t expected_ = -1;
    std::int64_t sent_ = 0;
    bool shortFile_ = false;
};

class HttpFormDataSourceJson : public HttpFormDataSourceBase {
public:
    explicit HttpFormDataSourceJson(const std::string& fieldName);
    ~HttpFormDataSourceJson() override;

    bool hasError() override { return false; }
    bool isFile() override { return false; }
    std::int64_t size() override;
    std::size_t read(char* buffer, std::size_t length) override;

    WipingPoolAllocator& allocator() { return document_.GetAllocator(); }
    void setJson(WipingValue& value);

private:
    WipingDocument document_;
    WipingStringBuffer buffer_;
    std::string header_;
    std::size_t headerOffset_ = 0;
    std::size_t contentOffset_ = 0;
};

class HttpFormDataSourceText : public HttpFormDataSourceBase {
public:
    HttpFormDataSourceText(const std::string& fieldName, const std::string& text);

    bool hasError() override { return false; }
    bool isFile() override { return false; }
    std::int64_t size() override;
    std::size_t read(char* buffer, std::size_t length) override;

private:
    std::string text_;
    std::string header_;
    std::size_t headerOffset_ = 0;
    std::size_t textOffset_ = 0;
};

}  // namespace cli
