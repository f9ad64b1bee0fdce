// The bundled test server (testserver/halvserver.py) as a test fixture: each
// instance runs its own server process on its own loopback port, with its own
// request log, so that tests can run in parallel.
#pragma once

#include <curl/curl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/peer_process.h"

namespace cli {
namespace test {

// One request the server received.
struct ServerRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case; repeated ones joined by ", "
    std::string body;
    // The client's port of the connection it came over.
    int peerPort = 0;
    // The connections open at the server as it came, its own included.
    int openConnections = 0;
    // The common name of the verified client certificate of that connection, when it had one.
    bool hasClientCert = false;
    std::string clientCert;

    bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
    std::string header(const std::string& lowerName) const {
        auto found = headers.find(lowerName);
        return found == headers.end() ? std::string() : found->second;
    }
    // "METHOD /path", without the query.
    std::string sentAs() const { return method + " " + path.substr(0, path.find('?')); }
};

inline std::string base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        const std::size_t index = alphabet.find(c);
        if (index == std::string::npos) continue;
        value = (value << 6) | static_cast<unsigned>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

inline std::string base64Encode(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Removes `path` and everything in it, when it lies inside `root`.
inline bool removeTreeUnder(const std::string& root, const std::string& path) {
    if (root.empty() || path.rfind(root + "/", 0) != 0 || path.find("..") != std::string::npos) return false;
    const std::string command = "rm -rf '" + path + "'";
    return std::system(command.c_str()) == 0;
}

inline std::string randomText(const char* prefix) {
    std::random_device device;
    std::ostringstream text;
    text << prefix << std::hex << device() << device();
    return text.str();
}

// How the tests' peers run: each dies with the test (a sanitizer's abort
// too), so that none outlives it holding the test runner's output pipe; and
// starts with no signal blocked, whatever the test blocked (a Ctrl-C broker
// blocks the signals it waits for), so that SIGTERM ends it.
inline peer_process::Process::Io peerIo() {
    peer_process::Process::Io io;
    io.dies_with_us = true;
    io.no_signal_blocked = true;
    return io;
}

// True once something accepts connections on the loopback port (tried for
// up to 20 seconds).
inline bool waitForPort(int port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = peer_process::connect_to(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        ::usleep(100000);
    }
    return false;
}

// A peer program (openssl s_server, a plain web server) run for the life of
// the object, its output discarded; it dies with the test.
class Background {
public:
    explicit Background(const std::vector<std::string>& args) { process_.start(args, peerIo()); }

private:
    peer_process::Process process_;
};

// Starts a program that prints "PORT <n>" as its first line: the port it
// listens on, 0 when the line did not come. Its other output is not read;
// its standard input and error are the test's.
inline int startReportingPort(peer_process::Process& process, const std::vector<std::string>& args) {
    peer_process::Process::Io io = peerIo();
    io.input = peer_process::Process::Input::kOurs;
    io.output_pipe = true;
    if (!process.start(args, io)) return 0;
    const std::string line = process.first_line();
    return line.rfind("PORT ", 0) == 0 ? std::atoi(line.c_str() + 5) : 0;
}

// A program of startReportingPort run for the life of the object; it dies
// with the test.
class PortProgram {
public:
    explicit PortProgram(const std::vector<std::string>& args) : port_(startReportingPort(process_, args)) {}
    int port() const { return port_; }

private:
    peer_process::Process process_;
    int port_ = 0;
};

// Header lines of a reply, each a name and its value.
using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// What the server answers a path with instead of its own reply (its
// "override" setting).
struct ReplyOverride {
    int status = 200;
    // Any bytes; wrapped in `nest` levels of brackets.
    std::string body;
    int nest = 0;
    HeaderLines headers;
    // The body in chunks cut at these offsets, announced by `framing` (by
    // "Transfer-Encoding: chunked" when empty); none: whole, with its length.
    std::vector<std::size_t> chunkedAt;
    HeaderLines framing;
    // An interim reply first, with its header lines (none when 0).
    int interim = 0;
    HeaderLines interimHeaders;
    // Sent as they are for the whole reply, then the connection closes
    // (with `keepOpen`, the server waits for the next request on it).
    std::string raw;
    bool keepOpen = false;
    // Answered before any login.
    bool anonymous = false;
    // After the body, without a length, bytes that never end: as fast as
    // they are read, or (`drip`) two each half second.
    bool endless = false;
    bool drip = false;
    // With `drip`: the body ends (the connection closes) after this many of
    // its two bytes; 0: never. With `dripHeader`: the header block ends
    // after this many of its pieces; 0: never.
    int drips = 0;
    // The header block sent two bytes each half second inside the status
    // line ("status") or inside one field line ("field"), or a field line
    // each half second ("fields"); "": at once.
    std::string dripHeader;
    // A request with If-Modified-Since is answered with this status instead
    // (with the server's error body, none for 304); 0: as any other.
    int conditionalStatus = 0;
};

// The control request that makes the server answer `path` with `reply`.
inline std::string overrideControl(const std::string& path, const ReplyOverride& reply) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    const auto lines = [&writer](const HeaderLines& all) {
        writer.StartArray();
        for (const auto& line : all) {
            writer.StartArray();
            writer.String(line.first.c_str(), static_cast<rapidjson::SizeType>(line.first.size()));
            writer.String(line.second.c_str(), static_cast<rapidjson::SizeType>(line.second.size()));
            writer.EndArray();
        }
        writer.EndArray();
    };
    writer.StartObject();
    writer.Key("override");
    writer.StartObject();
    writer.Key(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
    writer.StartObject();
    writer.Key("status");
    writer.Int(reply.status);
    writer.Key("body_b64");
    writer.String(base64Encode(reply.body).c_str());
    writer.Key("nest");
    writer.Int(reply.nest);
    writer.Key("headers");
    lines(reply.headers);
    if (!reply.chunkedAt.empty()) {
        writer.Key("chunked_at");
        writer.StartArray();
        for (const std::size_t cut : reply.chunkedAt) writer.Uint64(cut);
        writer.EndArray();
    }
    if (!reply.framing.empty()) {
        writer.Key("framing");
        lines(reply.framing);
    }
    if (reply.interim != 0) {
        writer.Key("interim");
        writer.StartArray();
        writer.StartObject();
        writer.Key("status");
        writer.Int(reply.interim);
        writer.Key("headers");
        lines(reply.interimHeaders);
        writer.EndObject();
        writer.EndArray();
    }
    if (!reply.raw.empty()) {
        writer.Key("raw_b64");
        writer.String(base64Encode(reply.raw).c_str());
        writer.Key("keep_open");
        writer.Bool(reply.keepOpen);
    }
    writer.Key("anonymous");
    writer.Bool(reply.anonymous);
    writer.Key("endless");
    writer.Bool(reply.endless);
    writer.Key("drip");
    writer.Bool(reply.drip);
    writer.Key("drips");
    writer.Int(reply.drips);
    if (!reply.dripHeader.empty()) {
        writer.Key("drip_header");
        writer.String(reply.dripHeader.c_str());
    }
    if (reply.conditionalStatus != 0) {
        writer.Key("conditional_status");
        writer.Int(reply.conditionalStatus);
    }
    writer.EndObject();
    writer.EndObject();
    writer.EndObject();
    return text.GetString();
}

// The control text that makes a server answer `path` with `status` and a
// Location of `location` (any bytes); with `endlessBody`, in chunks of a body
// that never ends.
inline std::string redirectControl(const std::string& path, int status, const std::string& location,
                                   bool endlessBody = false) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("redirect");
    writer.StartObject();
    writer.Key(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
    writer.StartObject();
    writer.Key("status");
    writer.Int(status);
    writer.Key("location");
    writer.String(location.c_str(), static_cast<rapidjson::SizeType>(location.size()));
    writer.Key("endless");
    writer.Bool(endlessBody);
    writer.EndObject();
    writer.EndObject();
    writer.EndObject();
    return text.GetString();
}

// `text` with its control characters shown as <hex>.
inline std::string visible(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x20) {
            shown += c;
            continue;
        }
        static const char digits[] = "0123456789abcdef";
        shown += std::string("<") + digits[(c >> 4) & 0xF] + digits[c & 0xF] + ">";
    }
    return shown;
}

// The shapes of a Location that name `url` as libcurl reads one: white space
// (vertical tabs and form feeds too) before and after it is none of it, nor
// what follows a carriage return.
inline std::vector<std::string> locationShapes(const std::string& url) {
    return {"\v" + url, "\f" + url, url + "\f", url + "\rjunk", url};
}

class TestServer {
    // Ends one start of libcurl.
    struct GlobalEnd {
        ~GlobalEnd() { curl_global_cleanup(); }
    };

public:
    // Starts the server with its request log under `dir`; `password` is the
    // demo user's password (a setting of the server). With "--ipv6" among
    // `extra` it listens on ::1.
    TestServer(const std::string& dir, const std::string& password, const std::vector<std::string>& extra = {})
        : logPath_(dir + "/server-" + std::to_string(++counter()) + ".log"),
          password_(password),
          host_(std::find(extra.begin(), extra.end(), "--ipv6") != extra.end() ? "[::1]" : "127.0.0.1") {
        std::vector<std::string> args{
            "python3", HALV_SOURCE_DIR "/testserver/halvserver.py", "--log", logPath_, "--password", password_};
        args.insert(args.end(), extra.begin(), extra.end());
        port_ = startReportingPort(process_, args);
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    const std::string& password() const { return password_; }
    // The address as a URL holds it ("[::1]" for IPv6).
    const std::string& host() const { return host_; }
    std::string url() const { return "http://" + host_ + ":" + std::to_string(port_); }

    // Merges `json` into the server's settings; true when the server took it.
    // libcurl is started for the call and ended after it (a handle made
    // without a start would start it for the rest of the process), so that a
    // later start in the process is a first one again.
    bool control(const std::string& json) const {
        std::string answer;
        return control(json, answer);
    }
    // The same, with the body of the server's answer in `answer`.
    bool control(const std::string& json, std::string& answer) const {
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return false;
        const GlobalEnd end;
        CURL* handle = curl_easy_init();
        if (handle == nullptr) return false;
        const std::string target = url() + "/test/control";
        answer.clear();
        curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, json.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(
            handle, CURLOPT_WRITEFUNCTION, +[](char* bytes, size_t s, size_t n, void* into) {
                static_cast<std::string*>(into)->append(bytes, s * n);
                return s * n;
            });
        const CURLcode result = curl_easy_perform(handle);
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(handle);
        return result == CURLE_OK && status == 200;
    }

    // The body of the server's reply to a GET of `path` as the demo user
    // ("" when the request fails).
    std::string get(const std::string& path) const {
        CURL* handle = curl_easy_init();
        if (handle == nullptr) return std::string();
        const std::string target = url() + path;
        const std::string credentials = "admin:" + password_;
        std::string body;
        curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
        curl_easy_setopt(handle, CURLOPT_USERPWD, credentials.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(
            handle, CURLOPT_WRITEFUNCTION, +[](char* bytes, size_t s, size_t n, void* into) {
                static_cast<std::string*>(into)->append(bytes, s * n);
                return s * n;
            });
        const CURLcode result = curl_easy_perform(handle);
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(handle);
        return result == CURLE_OK && status == 200 ? body : std::string();
    }

    // Every request received so far, control requests left out.
    std::vector<ServerRequest> requests() const {
        std::vector<ServerRequest> all;
        std::ifstream in(logPath_);
        std::string line;
        while (std::getline(in, line)) {
            rapidjson::Document record;
            record.Parse(line.c_str());
            if (record.HasParseError() || !record.IsObject()) continue;
            ServerRequest request;
            request.method = record["method"].GetString();
            request.path = record["path"].GetString();
            if (request.path == "/test/control") continue;
            // Repeated headers are joined as one line would carry them.
            for (auto& header : record["headers"].GetArray()) {
                std::string name = header[0].GetString();
                for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string& value = request.headers[name];
                if (!value.empty()) value += ", ";
                value += header[1].GetString();
            }
            request.body = base64Decode(record["body_b64"].GetString());
            if (record.HasMember("peer_port") && record["peer_port"].IsInt())
                request.peerPort = record["peer_port"].GetInt();
            if (record.HasMember("open_connections") && record["open_connections"].IsInt())
                request.openConnections = record["open_connections"].GetInt();
            if (record.HasMember("client_cert") && record["client_cert"].IsString()) {
                request.hasClientCert = true;
                request.clientCert = record["client_cert"].GetString();
            }
            all.push_back(request);
        }
        return all;
    }
    // How many requests were sent as `sentAs` ("METHOD /path", without the query).
    std::size_t sentCount(const std::string& sentAs) const {
        std::size_t found = 0;
        for (const ServerRequest& request : requests()) found += request.sentAs() == sentAs ? 1 : 0;
        return found;
    }
    // The requests whose path starts with `prefix`.
    std::vector<ServerRequest> requestsTo(const std::string& prefix) const {
        std::vector<ServerRequest> found;
        for (const ServerRequest& request : requests()) {
            if (request.path.rfind(prefix, 0) == 0) found.push_back(request);
        }
        return found;
    }
    void clearLog() const { std::ofstream(logPath_, std::ios::trunc); }
    // The file the server logs each request to, before it answers it.
    const std::string& logPath() const { return logPath_; }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }

    std::string logPath_;
    std::string password_;
    std::string host_;
    peer_process::Process process_;
    int port_ = 0;
};

}  // namespace test
}  // namespace cli
