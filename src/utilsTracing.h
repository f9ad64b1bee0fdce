// The process trace log: the global tracer pointer, the trace levels, the trace
// call macros and the scope timer, and the tracer that writes the rotating trace
// files in the settings folder.
//
// A trace call costs one atomic load when no tracer exists: the text is built
// only when the pointer is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

namespace signal {
class Broker;
}

class HiddenTexts;
class SensitiveString;

// Trace levels. The tracer writes each as a five-character name.
constexpr int traceLevelError = 0;
constexpr int traceLevelWarn = 1;
constexpr int traceLevelInfo = 2;
constexpr int traceLevelDebug = 3;
constexpr int traceLevelPerf = 4;

// "ERROR", " WARN", " INFO", " PERF", and "DEBUG" for any other level.
const char* traceLevelName(int level);

// Milliseconds of a monotonic clock (the tick count that trace times are measured with).
std::uint64_t tickCountMs();

// What one trace file may reach. The trace is read to find what went wrong;
// a command's trace is some tens of KiB, and each body of the traffic in it
// is bounded on its own (64 KiB), so this holds a long session or well over
// a hundred large replies, while the six traces the rotation keeps stay
// within some 55 MiB of the user's folder. Past it only warnings and errors
// are written, up to traceFileReserve more: the failure that ends a long
// run is what its trace is read for. Lines left out are counted, and the
// count is the trace's last line.
constexpr std::uint64_t traceFileLimit = 8 * 1024 * 1024;
constexpr std::uint64_t traceFileReserve = 1024 * 1024;

class Tracer {
public:
    class TracerImpl;

    // Works out the settings folder; tracing is off when there is none.
    Tracer();
    // Clears globalTracer when it points here, then closes and rotates the trace files.
    ~Tracer();

    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    // The decimal process id, "_" and "halvcmd.log".
    static std::string makeProcessLogName();

    // Opens the per-process trace file and writes the first line.
    void openLogFile();

    // True while lines go to an open trace file.
    bool writesToFile();
    // The error of the first write to the trace file that failed (a full
    // disk), after which the file takes no more lines; 0 while none did.
    int writeError();
    // The trace file as the user finds it once the run has ended
    // ("halvcmd.log" in the settings folder, or the name of the rotation it
    // takes instead); "" without a settings folder.
    std::string fileShownAs();
    // When something other than a file stands at the trace's own name (a
    // folder, a named pipe): that name, with what stands there in `what`
    // ("a folder") and the name this run's trace takes instead in `kept` (""
    // when no name of the rotation can take it). "" while the trace's own
    // name is free or a file, or no trace file is written.
    std::string blockedName(std::string& what, std::string& kept);

    // The lines written while no trace file was open (the open failure
    // itself), for the run to print on its error stream; emptied.
    std::vector<std::string> takeConsoleLines();

    // Writes one line (see TracerImpl::write).
    void write(int level, const char* file, int line, const std::string& text);

    // For tests: bounds of the trace file other than traceFileLimit and
    // traceFileReserve.
    void limitFileSize(std::uint64_t limit, std::uint64_t reserve);

    // Registers the tracer with the Ctrl-C broker and keeps the broker and the id.
    // Throws std::runtime_error "Already registered with signal broker" when it is
    // registered already.
    void attachSignalObserver(signal::Broker& broker);

    // Removes the registration from the broker (when there is one) and forgets both.
    void detachSignalObserver();

    TracerImpl& impl() { return *impl_; }

private:
    std::unique_ptr<TracerImpl> impl_;
};

// The current tracer, or null. Only the program entry sets and clears it.
extern std::atomic<Tracer*> globalTracer;

// True when a tracer exists and writes to its trace file.
bool tracingToFile();

// Writes one line through the current tracer, if any. Safe against the tracer
// being destroyed on another thread: the tracer lock is held while it is used.
// A fault while the line is written (no memory for it) costs the trace the
// line, never the caller: the trace says so where it can.
void traceWrite(int level, const char* file, int line, const std::string& text);
// The same for a text masked already with the run's hidden texts of
// generation `maskedWith` (or with a set made from them and more): masked
// again only when the run's hidden texts have changed since.
void traceWriteMasked(std::uint64_t maskedWith, int level, const char* file, int line, const std::string& text);

// Tells in the trace, when it can, that `size` bytes traced at `file`:`line`
// were left out for `cause` (a fault of the tracing itself, which never ends
// what it traces).
void traceFault(const char* file, int line, std::size_t size, const char* cause) noexcept;
// What the exception being handled says (only within a handler).
const char* faultCause() noexcept;

// Makes `secret` a hidden text of the run, in whatever form a server may quote
// it back in (HiddenTexts::addSecret): no line the current tracer
// writes from now on shows it. Every secret the user gives is made one before
// it is sent. Without a tracer nothing is traced, and nothing kept. Should the
// secret not be kept (no memory for it), the trace ends there, saying so.
void hideSecretInTrace(std::string_view secret);
// Makes each of `secrets` a hidden text of the run, at the cost of adding them
// at once (the values of a header that carries many).
void hideSecretsInTrace(const std::vector<std::string_view>& secrets);
// The same for a protected secret, protected again before the call returns.
void hideSecretInTrace(SensitiveString& secret);
// The run's hidden texts as they are now (none without a tracer), for masking
// that must see them before the tracer does (a body cut into pieces). Never
// null; a secret hidden later makes a new set.
std::shared_ptr<const HiddenTexts> traceHiddenTexts();

// Writes "Enter" at PERF when made and "Exit, <ms> ms" at PERF when destroyed,
// each only when a tracer exists at that moment.
class TraceScope {
public:
    TraceScope(const char* file, int line);
    ~TraceScope();

    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    const char* file_;
    int line_;
    std::uint64_t startTick_;
};

namespace detail {
// The last component of a source path, as the build recorded it.
constexpr const char* sourceBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}
}  // namespace detail

}  // namespace cli

// The source file name used in trace lines and located error texts.
#ifndef CLI_SOURCE_FILE
#define CLI_SOURCE_FILE (::cli::detail::sourceBaseName(__FILE__))
#endif

// A trace call: `text` (a std::string expression) is evaluated only when a tracer exists.
#define CLI_TRACE(level, text)                                              \
    do {                                                                    \
        if (::cli::globalTracer.load(std::memory_order_acquire) != nullptr) \
            ::cli::traceWrite((level), CLI_SOURCE_FILE, __LINE__, (text));  \
    } while (0)

// A trace call whose text is streamed: CLI_TRACE_STREAM(level, "a" << 1 << b).
#define CLI_TRACE_STREAM(level, streamed)                                               \
    do {                                                                                \
        if (::cli::globalTracer.load(std::memory_order_acquire) != nullptr) {           \
            std::ostringstream cliTraceText_;                                           \
            cliTraceText_ << streamed;                                                  \
            ::cli::traceWrite((level), CLI_SOURCE_FILE, __LINE__, cliTraceText_.str()); \
        }                                                                               \
    } while (0)

#define CLI_TRACE_ERROR(text) CLI_TRACE(::cli::traceLevelError, text)
#define CLI_TRACE_WARN(text) CLI_TRACE(::cli::traceLevelWarn, text)
#define CLI_TRACE_INFO(text) CLI_TRACE(::cli::traceLevelInfo, text)
#define CLI_TRACE_DEBUG(text) CLI_TRACE(::cli::traceLevelDebug, text)
#define CLI_TRACE_PERF(text) CLI_TRACE(::cli::traceLevelPerf, text)

#define CLI_TRACE_CONCAT_INNER_(a, b) a##b
#define CLI_TRACE_CONCAT_(a, b) CLI_TRACE_CONCAT_INNER_(a, b)
// Times the enclosing block.
#define CLI_TRACE_SCOPE() ::cli::TraceScope CLI_TRACE_CONCAT_(cliTraceScope_, __LINE__)(CLI_SOURCE_FILE, __LINE__)
