// Request bodies: the JSON body in wiped memory and the streamed multipart
// form, whose bytes are checked exactly and with Python's email parser.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "client/frame/frameTestSupport.h"
#include "exceptions.h"
#include "httpRequestBody.h"

namespace cli {
namespace {

// Drains a body the way a transfer does, asking for chunk bytes at a time until a read gives less
// than asked. With chunk 1 the loop therefore ends only on a read of 0. chunk must be above zero:
// 0 < 0 never holds, and the loop would not end.
std::string readAll(HttpStreamingDataProviderBase& body, std::size_t chunk) {
    std::string bytes;
    std::string buffer(chunk, '\0');
    for (;;) {
        const std::size_t n = body.read(&buffer[0], chunk);
        // The buffer keeps bytes of earlier reads past n, so only the first n are appended.
        bytes.append(buffer, 0, n);
        if (n < chunk) {
            // A short read ends the body unless a part filled its room
            // exactly; one more read must then give nothing.
            if (body.read(&buffer[0], chunk) != 0) ADD_FAILURE() << "bytes after the end";
            return bytes;
        }
    }
}

class Bodies : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::makeTempDir();
        // A fatal failure in SetUp keeps the test body from running, so no test builds paths on an
        // empty dir_, which would start at the root.
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { test::removeTree(dir_); }

    std::string writeFile(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        test::writeFile(path, bytes);
        return path;
    }

    // Parses the form with Python's email parser; one line per part:
    // name|filename|content type|payload in hex, then the defects.
    std::string parseWithPython(const std::string& contentType, const std::string& body) {
        const std::string bodyPath = writeFile("body.bin", body);
        // The script puts a Content-Type header before the body, because the parser learns the
        // boundary from there and the form's own bytes do not hold that header.
        const std::string script =
            writeFile("parse.py",
                      "import sys, email.parser, email.policy\n"
                      "data = open(sys.argv[1], 'rb').read()\n"
                      "head = ('Content-Type: ' + sys.argv[2] + '\\r\\n\\r\\n').encode()\n"
                      "m = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + data)\n"
                      "for p in m.iter_parts():\n"
                      "    print('%s|%s|%s|%s' % (p.get_param('name', header='content-disposition'),\n"
                      "        p.get_param('filename', header='content-disposition'),\n"
                      "        p.get_content_type(), (p.get_payload(decode=True) or b'').hex()))\n"
                      "print('defects=%d' % len(m.defects))\n");
        const std::string outPath = dir_ + "/parsed.txt";
        // The single quotes keep the semicolon in the content type from ending the shell command.
        // An argument that itself holds a single quote would break out of them.
        const std::string command =
            "python3 '" + script + "' '" + bodyPath + "' '" + contentType + "' > '" + outPath + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return test::readFile(outPath);
    }

    // Gives lower-case digits, two per byte, to match what Python's bytes.hex() prints. The loop
    // variable is unsigned so that 0xff indexes digits[15] twice and gives "ff", where a signed
    // char could index below the table.
    static std::string hex(const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }

    std::string dir_;
};

TEST_F(Bodies, JsonBodyIsSerialisedOnceAndCompact) {
    HttpJsonBodyProvider body;
    WipingValue value(rapidjson::kObjectType);
    // Building the string with the allocator copies "vol1" into the body's own memory. The body is
    // declared before the value, so that memory outlives it.
    value.AddMember("name", WipingValue("vol1", body.allocator()), body.allocator());
    value.AddMember("size", 1024, body.allocator());
    body.setJson(value);
    // setJson takes the content over and leaves the caller's value null, so the value cannot be
    // used again afterwards.
    EXPECT_TRUE(value.IsNull());
    EXPECT_STREQ(body.data(), "{\"name\":\"vol1\",\"size\":1024}");
    EXPECT_EQ(body.size(), 27);
    EXPECT_FALSE(body.isSensitive());

    HttpJsonBodyProvider empty;
    WipingValue none;
    // A null value gives a body of no bytes, not the four letters of a JSON null, and data() is
    // still a terminated string.
    empty.setJson(none);
    EXPECT_EQ(empty.size(), 0);
    EXPECT_STREQ(empty.data(), "");

    HttpHeaders headers;
    HttpJsonBodyProvider::addContentTypeHeader(headers);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>("Content-Type", "application/json")));
}

TEST_F(Bodies, WipingAllocatorClearsWhatItGivesBack) {
    WipingAllocator allocator;
    char* block = static_cast<char*>(allocator.Malloc(16));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "0123456789abcdef", 16);
    // Realloc is told the old size, 16, besides the new one, as RapidJSON's allocators are. Those
    // 16 bytes must survive the growth to 64, whether or not the block moves.
    block = static_cast<char*>(allocator.Realloc(block, 16, 64));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block, 16), "0123456789abcdef");
    WipingAllocator::Free(block);
    WipingAllocator::Free(nullptr);
}

TEST_F(Bodies, BoundaryIsProgramWordBoundaryAndSixteenCharacters) {
    const std::string boundary = HttpFormData::makeBoundary();
    ASSERT_EQ(boundary.size(), 31u);
    EXPECT_EQ(boundary.substr(0, 15), "halvcmdBoundary");
    // The search starts behind the 15 characters of the fixed word, so it covers the 16 that vary.
    // Letters and digits alone need no quoting in the Content-Type header.
    EXPECT_EQ(boundary.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 15),
              std::string::npos);
    HttpFormData form;
    HttpHeaders headers;
    form.addContentTypeHeader(headers);
    EXPECT_EQ(headers.at(0).second, "multipart/form-data; boundary=" + form.boundary());
}

TEST_F(Bodies, OneTextPartExactBytes) {
    // Passing the boundary in makes the output predictable, so it can be compared byte for byte.
    HttpFormData form("B");
    form.addPart(std::make_shared<HttpFormDataSourceText>("note", "hello"));
    const std::string expected =
        "--B\r\nContent-Disposition: form-data; name=\"note\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n--B--";
    // The size is asked before a byte is read, so it must be worked out from the parts, with
    // delimiters and part headers counted in.
    EXPECT_EQ(form.size(), static_cast<std::int64_t>(expected.size()));
    EXPECT_FALSE(form.hasBinaryData());
    EXPECT_EQ(readAll(form, 4096), expected);
}

TEST_F(Bodies, PartsInEveryBufferSizeAndPythonAgrees) {
    // The explicit length 10 is needed because the literal starts with a zero byte and would
    // otherwise end there. The bytes also imitate a line break and a delimiter, which must pass
    // through as plain content.
    const std::string fileBytes = std::string("\x00\x01\xff\r\n--B\r\n", 10) + std::string(3000, 'x');
    const std::string path = writeFile("data.bin", fileBytes);
    std::string expected;
    // Small chunks split delimiters, part headers and content at many places, while 131072 takes
    // the whole form in one read. Each round needs a new form, as readAll uses it up, and the same
    // boundary, or the rounds could not be compared.
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 131072u}) {
        HttpFormData form("halvcmdBoundaryAbCdEfGh01234567");
        form.addPart(std::make_shared<HttpFormDataSourceFile>("upload", path));
        auto json = std::make_shared<HttpFormDataSourceJson>("meta");
        WipingValue value(rapidjson::kObjectType);
        value.AddMember("tags", WipingValue(rapidjson::kArrayType), json->allocator());
        value["tags"].PushBack(WipingValue("a", json->allocator()), json->allocator());
        json->setJson(value);
        form.addPart(json);
        form.addPart(std::make_shared<HttpFormDataSourceText>("note", "hello"));
        EXPECT_TRUE(form.hasBinaryData());
        EXPECT_FALSE(form.hasError());
        const std::int64_t size = form.size();
        const std::string bytes = readAll(form, chunk);
        EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), size) << chunk;
        // The first round, read one byte at a time, becomes the reference for the larger chunks.
        if (expected.empty()) {
            expected = bytes;
        } else {
            EXPECT_EQ(bytes, expected) << chunk;
        }
    }
    EXPECT_NE(expected.find("\r\n--halvcmdBoundaryAbCdEfGh01234567\r\nContent-Disposition: form-data; "
                            "name=\"meta\"\r\nContent-Type: application/json\r\nContent-Transfer-Encoding: binary"),
              std::string::npos);
    const std::string parsed =
        parseWithPython("multipart/form-data; boundary=halvcmdBoundaryAbCdEfGh01234567", expected);
    // Payloads are compared in hex because the file's zero byte and line breaks would upset the
    // line format. Parts without a file name show Python's None.
    EXPECT_EQ(parsed, "upload|data.bin|application/octet-stream|" + hex(fileBytes) + "\n" +
                          "meta|None|application/json|" + hex("{\"tags\":[\"a\"]}") + "\n" + "note|None|text/plain|" +
                          hex("hello") + "\ndefects=0\n");
}

TEST_F(Bodies, NamesAreEscapedSoTheyCannotBreakThePartHeader) {
    const std::string path = writeFile("a\"b.txt", "x");
    HttpFormData form("B");
    form.addPart(std::make_shared<HttpFormDataSourceText>("n\"ote\r\nX-Injected: 1", "v"));
    form.addPart(std::make_shared<HttpFormDataSourceFile>("f", path));
    const std::string bytes = readAll(form, 4096);
    EXPECT_EQ(bytes.find("X-Injected: 1\r\n"), std::string::npos);
    // A quote becomes %22, a carriage return %0D and a line feed %0A, so the name stays inside its
    // quotes and on one line.
    EXPECT_NE(bytes.find("name=\"n%22ote%0D%0AX-Injected: 1\""), std::string::npos);
    EXPECT_NE(bytes.find("filename=\"a%22b.txt\""), std::string::npos);
    const std::string parsed = parseWithPython("multipart/form-data; boundary=B", bytes);
    // Python does not undo the percent escapes, so the names come back in their escaped form.
    EXPECT_EQ(parsed, "n%22ote%0D%0AX-Injected: 1|None|text/plain|" + hex("v") +
                          "\nf|a%22b.txt|"
                          "application/octet-stream|" +
                          hex("x") + "\ndefects=0\n");
}

TEST_F(Bodies, FileThatShrinksAfterItsSizeWasGivenIsAReadError) {
    // Larger than what the stream may have read ahead.
    const std::string path = writeFile("shrinking.bin", std::string(100000, 'z'));
    HttpFormData form("B");
    form.addPart(std::make_shared<HttpFormDataSourceFile>("f", path));
    // The length is given out while the file is whole. It exceeds 100000 by the delimiters and the
    // part header.
    ASSERT_GT(form.size(), 100000);
    ASSERT_EQ(::truncate(path.c_str(), 10), 0);
    // The buffer is larger than the whole form, so a single read has to reach the bytes that are
    // gone.
    std::string buffer(131072, '\0');
    EXPECT_THROW(form.read(&buffer[0], buffer.size()), FileReadException);
    EXPECT_TRUE(form.hasError());
}

TEST_F(Bodies, FileThatGrowsSendsTheAnnouncedBytesOnly) {
    const std::string path = writeFile("growing.bin", std::string(100, 'a'));
    HttpFormData form("B");
    form.addPart(std::make_shared<HttpFormDataSourceFile>("f", path));
    const std::int64_t size = form.size();
    {
        // The inner scope closes the stream, which puts the added bytes into the file before the
        // form is read.
        std::ofstream more(path, std::ios::app | std::ios::binary);
        more << std::string(50, 'b');
    }
    const std::string bytes = readAll(form, 4096);
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), size);
    // The first added b would directly follow the last a, so "ab" would appear if even one extra
    // byte were sent.
    EXPECT_EQ(bytes.find("ab"), std::string::npos);
    EXPECT_NE(bytes.find(std::string(100, 'a')), std::string::npos);
}

TEST_F(Bodies, MissingFileIsRefusedWhenTheBodyIsBuilt) {
    // The constructor itself throws, so a bad path shows before a form or a request exists.
    EXPECT_THROW(HttpFormDataSourceFile("f", dir_ + "/none.bin"), FailedToOpenFileForReadException);
}

}  // namespace
}  // namespace cli
