#include "utilsTracing.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "buildInfo.h"
#include "platform/signals.h"
#include "sensitiveString.h"
#include "traceHiddenTexts.h"
#include "utilsDateTime.h"
#include "utilsFilesystemCommon.h"
#include "utilsSignal.h"

namespace cli {

std::atomic<Tracer*> globalTracer{nullptr};

namespace {

// Serialises every use of the current tracer: lines written by the main thread,
// the broker thread's notification, and the tracer's release. Recursive because
// the file operations of the rotation trace through it (and find tracing off).
// Statically initialised and never destroyed, so a late signal can still take it.
pthread_mutex_t traceLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

class TraceLockGuard {
public:
    TraceLockGuard() { pthread_mutex_lock(&traceLock); }
    ~TraceLockGuard() { pthread_mutex_unlock(&traceLock); }
    TraceLockGuard(const TraceLockGuard&) = delete;
    TraceLockGuard& operator=(const TraceLockGuard&) = delete;
};

const char* const baseLogName = "halvcmd.log";
const int rotationLimit = 5;

// The process id a per-process trace name carries: decimal digits, "_",
// the base name; 0 for any other name.
int processOfLogName(const std::string& name) {
    const std::size_t digits = name.size() - std::min(name.size(), std::string(baseLogName).size() + 1);
    if (digits == 0 || name.compare(digits, std::string::npos, std::string("_") + baseLogName) != 0) return 0;
    long long pid = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        pid = pid * 10 + (name[i] - '0');
        if (pid > INT_MAX) return 0;
    }
    return static_cast<int>(pid);
}

}  // namespace

const char* faultCause() noexcept {
    try {
        throw;
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "an unknown fault";
    }
}

const char* traceLevelName(int level) {
    switch (level) {
    case traceLevelError: return "ERROR";
    case traceLevelWarn: return " WARN";
    case traceLevelInfo: return " INFO";
    case traceLevelPerf: return " PERF";
    default: return "DEBUG";
    }
}

std::uint64_t tickCountMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

class Tracer::TracerImpl : public signal::SigintObserver {
public:
    TracerImpl()
        : logName_(Tracer::makeProcessLogName()),
          folder_(fs::getSettingsFolder()),
          startTick_(tickCountMs()),
          enabled_(!folder_->isEmpty()) {}

    ~TracerImpl() override { closeAndRotate(); }

    void onSigint() override {
        TraceLockGuard guard;
        closeAndRotate();
    }

    void openLogFile() {
        if (!enabled_) return;
        holdConsoleLines_ = true;
        // A trace under this process's name is one a killed run of the same
        // process number left: it takes its place in the rotation first, as
        // the newest finished trace, instead of being written over.
        if (fs::pathKind(fs::appendPath(folder_->toString(), logName_)) == fs::PathKind::regular) {
            // The file operations trace nowhere while no file is open.
            enabled_ = false;
            {
                const fs::FolderLockPtr lock = fs::lockFolder(folder_);
                placeNewest(logName_);
            }
            enabled_ = true;
        }
        file_ = fs::openForWriting(folder_, logName_, fs::FilePermissions::ownerOnly);
        if (file_) {
            // Something that is no file at the trace's own name is told to
            // the user once, with the name the trace takes instead.
            shownDepth_ = firstPlace();
            if (shownDepth_ != 0) blockedKind_ = fs::pathKind(fs::appendPath(folder_->toString(), baseLogName));
            tz::utc_datetime_t now{static_cast<std::int64_t>(std::time(nullptr)), 0};
            write(traceLevelInfo, CLI_SOURCE_FILE, __LINE__,
                  std::string("Starting halvcmd ") + clientVersion + " (HEAD:" + sourceRevision +
                      "). PID: " + std::to_string(::getpid()) + ". Date: " + tz::formatLocal(now));
        } else {
            write(traceLevelError, CLI_SOURCE_FILE, __LINE__,
                  "File " + logName_ + " could not be opened. Tracing is disabled");
            enabled_ = false;
        }
    }

    // Writes one line; a fault while it does (no memory for the line, a
    // fault of the mask) costs the trace that line, never the caller, and
    // the trace says so when it can.
    void writeContained(int level, const char* file, int line, const std::string& given,
                        bool maskedAlready = false) noexcept {
        try {
            write(level, file, line, given, maskedAlready);
        } catch (...) {
            lost(file, line, given.size(), faultCause());
        }
    }

    // Tells in the trace that a line of `size` bytes from `file`:`line` was
    // left out for `cause` (counted with the lines the bounds leave out).
    void lost(const char* file, int line, std::size_t size, const char* cause) noexcept {
        try {
            ++leftOutLines_;
            leftOutBytes_ += size;
            if (!enabled_ || !file_ || stopped_) return;
            const std::string text = std::string("A trace line from ") + file + ":" + std::to_string(line) + " (" +
                                     std::to_string(size) + " bytes) was left out: " + cause;
            if (admit(traceLevelWarn, text.size())) note(traceLevelWarn, text);
        } catch (...) {}
    }

    // A secret could not be made a hidden text: no later line can be known
    // not to show it, so the trace ends here, saying why.
    void stop(const char* cause) noexcept {
        if (stopped_) return;
        try {
            if (enabled_ && file_)
                note(traceLevelWarn, std::string("The rest of this run's trace is left out: a secret could not be "
                                                 "hidden (") +
                                         cause + ")");
        } catch (...) {}
        stopped_ = true;
    }

    void write(int level, const char* file, int line, const std::string& given, bool maskedAlready = false) {
        if (!enabled_) return;
        if (stopped_) {
            ++leftOutLines_;
            leftOutBytes_ += given.size();
            return;
        }
        const bool mask = !maskedAlready && !hidden_->empty();
        const std::string masked = mask ? hidden_->mask(given, false) : std::string();
        const std::string& text = mask ? masked : given;
        tz::utc_datetime_t now{static_cast<std::int64_t>(std::time(nullptr)), 0};
        std::string stamp = tz::formatIso8601(now, true);
        std::uint64_t elapsed = tickCountMs() - startTick_;
        char head[128];
        std::snprintf(head, sizeof head, "%s %.6llu.%.3llu [%s] ", stamp.c_str(),
                      static_cast<unsigned long long>(elapsed / 1000), static_cast<unsigned long long>(elapsed % 1000),
                      traceLevelName(level));
        if (!file_) {
            // A failed open of the trace file happens before the program's
            // streams exist; its lines wait for the run to print them through
            // the error stream, so that they keep their place among its
            // other lines.
            const std::string entry = std::string(head) + "(" + file + ":" + std::to_string(line) + ") " + text;
            if (holdConsoleLines_) {
                if (consoleLines_.size() < maxConsoleLines) consoleLines_.push_back(entry);
            } else {
                std::fprintf(stderr, "%s\n", entry.c_str());
                std::fflush(stderr);
            }
            return;
        }
        // A text is written up to its first NUL, as a C string.
        const std::string entry =
            std::string(head) + "(" + file + ":" + std::to_string(line) + ") " + text.c_str() + "\n";
        if (!admit(level, entry.size())) return;
        put(entry);
    }

    // Whether a line of `size` bytes at `level` still goes into the file; a
    // line the file's bounds keep out is counted, and the passing of each
    // bound is told once, in the file.
    bool admit(int level, std::size_t size) {
        if (written_ + size <= limit_ && !limited_) return true;
        const bool severe = level == traceLevelError || level == traceLevelWarn;
        if (!limited_) {
            limited_ = true;
            note(traceLevelWarn, "The trace file reached " + std::to_string(written_) +
                                     " bytes: from here on only warnings and errors are written");
        }
        if (severe && !full_ && written_ + size <= limit_ + reserve_) return true;
        if (severe && !full_) {
            full_ = true;
            note(traceLevelWarn, "The trace file reached " + std::to_string(written_) +
                                     " bytes: the rest of this run's trace is left out");
        }
        ++leftOutLines_;
        leftOutBytes_ += size;
        return false;
    }

    // A line of the tracer itself about the file's bounds, written past them.
    void note(int level, const std::string& text) {
        tz::utc_datetime_t now{static_cast<std::int64_t>(std::time(nullptr)), 0};
        const std::uint64_t elapsed = tickCountMs() - startTick_;
        char head[128];
        std::snprintf(head, sizeof head, "%s %.6llu.%.3llu [%s] (%s:%i) ", tz::formatIso8601(now, true).c_str(),
                      static_cast<unsigned long long>(elapsed / 1000), static_cast<unsigned long long>(elapsed % 1000),
                      traceLevelName(level), CLI_SOURCE_FILE, __LINE__);
        put(head + text + "\n");
    }

    // Writes one line to the file. The first line that cannot be written
    // (a full disk) ends the file there: its error is kept for the run to
    // tell the user, and later lines are dropped, as a file whose middle is
    // missing would mislead its reader.
    void put(const std::string& entry) {
        if (writeError_ != 0) return;
        errno = 0;
        const bool done =
            std::fwrite(entry.data(), 1, entry.size(), file_.get()) == entry.size() && std::fflush(file_.get()) == 0;
        if (!done) {
            writeError_ = errno != 0 ? errno : EIO;
            return;
        }
        written_ += entry.size();
    }

    void closeAndRotate() {
        if (!enabled_) return;
        enabled_ = false;
        if (file_ && leftOutLines_ != 0) {
            note(traceLevelWarn, std::to_string(leftOutLines_) + " lines (" + std::to_string(leftOutBytes_) +
                                     " bytes) of this run's trace were left out");
        }
        file_.reset();
        // Runs that end together rotate one at a time, so that each trace
        // moves up in turn and none is left under its process name.
        const fs::FolderLockPtr lock = fs::lockFolder(folder_);
        if (lock) adoptAbandonedLogs();
        placeNewest(logName_);
    }

    // Lines written while no trace file is open, for the standard error.
    static constexpr std::size_t maxConsoleLines = 16;
    std::vector<std::string> consoleLines_;
    bool holdConsoleLines_ = false;
    std::string logName_;
    fs::NativePathPtr folder_;
    fs::FileHandle file_;
    std::uint64_t startTick_;
    bool enabled_;
    signal::Broker* broker_ = nullptr;
    int observerId_ = 0;
    // The bounds of the trace file, the bytes written to it, whether each
    // bound was passed, and the lines (and their bytes) left out.
    std::uint64_t limit_ = traceFileLimit;
    std::uint64_t reserve_ = traceFileReserve;
    std::uint64_t written_ = 0;
    bool limited_ = false;
    bool full_ = false;
    std::uint64_t leftOutLines_ = 0;
    std::uint64_t leftOutBytes_ = 0;
    // The error of the first write to the file that failed; 0 while none did.
    int writeError_ = 0;
    // A secret could not be hidden: no more lines are written.
    bool stopped_ = false;
    // The depth of the name the trace takes, as the file was opened (-1:
    // none), and, when that is not the trace's own name, what stood there.
    int shownDepth_ = 0;
    fs::PathKind blockedKind_ = fs::PathKind::missing;
    // The run's hidden texts: no line shows them.
    // Replaced, never changed: a set handed out stays as it was.
    std::shared_ptr<const HiddenTexts> hidden_ = std::make_shared<const HiddenTexts>();

    static std::string nameAt(int depth) {
        return depth == 0 ? std::string(baseLogName) : std::string(baseLogName) + "." + std::to_string(depth);
    }

    // Whether a trace can take the name at `depth`: nothing stands there, or
    // a trace (a file, or a link, which is moved as itself, never followed).
    bool isPlace(int depth) const {
        const fs::PathKind kind = fs::pathKind(fs::appendPath(folder_->toString(), nameAt(depth)));
        return kind == fs::PathKind::missing || kind == fs::PathKind::regular || kind == fs::PathKind::symbolicLink;
    }

    // The depth of the first name of the rotation a trace can take (the
    // trace's own name, unless something that is no file stands there); -1
    // when none can.
    int firstPlace() const {
        for (int depth = 0; depth <= rotationLimit; ++depth) {
            if (isPlace(depth)) return depth;
        }
        return -1;
    }

private:
    // Puts the finished trace `name` first in the rotation, at the first name
    // it can take, the traces from there on moving up. Where no name can take
    // it, it goes: the traces stay as many as the rotation keeps, whatever
    // stands in its names.
    void placeNewest(const std::string& name) {
        const int depth = firstPlace();
        if (depth < 0) {
            fs::removeFile(folder_, name);
            return;
        }
        if (rotate(depth)) fs::renameFile(folder_, name, nameAt(depth));
    }

    // A run that was killed or crashed left its trace under its process's
    // name. Such traces take their turn in the rotation, oldest first, before
    // this run's own, so that the folder keeps the last six runs, however they
    // ended. A trace counts as left behind only when its process is gone and
    // no run holds the file open; a live run's trace is never touched.
    void adoptAbandonedLogs() {
        struct LeftTrace {
            std::string name;
            std::int64_t modifiedNs = 0;
        };
        std::vector<LeftTrace> left;
        for (const std::string& name : fs::filesEndingWith(folder_, std::string("_") + baseLogName)) {
            // The process first: the file of a run that is starting is
            // never locked, even for a moment.
            const int pid = processOfLogName(name);
            if (name == logName_ || pid == 0 || platform::processExists(pid)) continue;
            LeftTrace trace{name, 0};
            if (fs::fileUnheld(folder_, name, trace.modifiedNs)) left.push_back(trace);
        }
        std::sort(left.begin(), left.end(), [](const LeftTrace& a, const LeftTrace& b) {
            return a.modifiedNs != b.modifiedNs ? a.modifiedNs < b.modifiedNs : a.name < b.name;
        });
        // Only the newest few stay in the chain below this run's trace; the
        // others would be rotated out at once.
        const std::size_t kept = std::min<std::size_t>(left.size(), rotationLimit);
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (i < left.size() - kept) {
                fs::removeFile(folder_, left[i].name);
                continue;
            }
            placeNewest(left[i].name);
        }
    }

    // Moves the file at `depth` one place up, after making room above it; the
    // oldest one goes away. Whether the name at `depth` is free afterwards.
    // Something that is no file at a name (a folder left there) is never
    // touched: the trace below it is then the oldest, and goes instead, so
    // that the rotation goes on in the places it has.
    bool rotate(int depth) {
        const std::string name = nameAt(depth);
        const fs::PathKind kind = fs::pathKind(fs::appendPath(folder_->toString(), name));
        if (kind == fs::PathKind::missing) return true;
        if (kind != fs::PathKind::regular && kind != fs::PathKind::symbolicLink) return false;
        if (depth < rotationLimit && rotate(depth + 1) && fs::renameFile(folder_, name, nameAt(depth + 1))) return true;
        return fs::removeFile(folder_, name);
    }
};

Tracer::Tracer() : impl_(new TracerImpl()) {}

Tracer::~Tracer() {
    // A notification in progress finishes first; none comes afterwards.
    detachSignalObserver();
    TraceLockGuard guard;
    Tracer* self = this;
    globalTracer.compare_exchange_strong(self, nullptr);
    impl_.reset();
}

std::string Tracer::makeProcessLogName() { return std::to_string(::getpid()) + "_" + baseLogName; }

void Tracer::openLogFile() {
    TraceLockGuard guard;
    impl_->openLogFile();
}

bool Tracer::writesToFile() {
    TraceLockGuard guard;
    return impl_->enabled_ && impl_->file_ != nullptr && impl_->writeError_ == 0;
}

int Tracer::writeError() {
    TraceLockGuard guard;
    return impl_->writeError_;
}

std::string Tracer::fileShownAs() {
    TraceLockGuard guard;
    if (impl_->folder_->isEmpty()) return std::string();
    return fs::appendPath(impl_->folder_->toString(), TracerImpl::nameAt(std::max(impl_->shownDepth_, 0)));
}

std::string Tracer::blockedName(std::string& what, std::string& kept) {
    TraceLockGuard guard;
    if (impl_->folder_->isEmpty() || !impl_->file_ || impl_->shownDepth_ == 0) return std::string();
    what = impl_->blockedKind_ == fs::PathKind::directory ? "a folder" : "not a regular file";
    kept = impl_->shownDepth_ < 0 ? std::string()
                                  : fs::appendPath(impl_->folder_->toString(), TracerImpl::nameAt(impl_->shownDepth_));
    return fs::appendPath(impl_->folder_->toString(), baseLogName);
}

std::vector<std::string> Tracer::takeConsoleLines() {
    TraceLockGuard guard;
    std::vector<std::string> lines;
    lines.swap(impl_->consoleLines_);
    return lines;
}

bool tracingToFile() {
    TraceLockGuard guard;
    Tracer* tracer = globalTracer.load(std::memory_order_acquire);
    return tracer != nullptr && tracer->writesToFile();
}

void Tracer::write(int level, const char* file, int line, const std::string& text) {
    TraceLockGuard guard;
    impl_->writeContained(level, file, line, text);
}

void Tracer::limitFileSize(std::uint64_t limit, std::uint64_t reserve) {
    TraceLockGuard guard;
    impl_->limit_ = limit;
    impl_->reserve_ = reserve;
}

void Tracer::attachSignalObserver(signal::Broker& broker) {
    if (impl_->broker_ != nullptr) throw std::runtime_error("Already registered with signal broker");
    impl_->observerId_ = broker.registerObserver(*impl_);
    impl_->broker_ = &broker;
}

void Tracer::detachSignalObserver() {
    if (impl_ && impl_->broker_ != nullptr) {
        impl_->broker_->unregisterObserver(impl_->observerId_);
        impl_->broker_ = nullptr;
        impl_->observerId_ = 0;
    }
}

void traceWrite(int level, const char* file, int line, const std::string& text) {
    TraceLockGuard guard;
    Tracer* tracer = globalTracer.load(std::memory_order_acquire);
    if (tracer != nullptr) tracer->impl().writeContained(level, file, line, text);
}

void traceWriteMasked(std::uint64_t maskedWith, int level, const char* file, int line, const std::string& text) {
    TraceLockGuard guard;
    Tracer* tracer = globalTracer.load(std::memory_order_acquire);
    if (tracer == nullptr) return;
    auto& impl = tracer->impl();
    impl.writeContained(level, file, line, text, impl.hidden_->generation() == maskedWith);
}

void traceFault(const char* file, int line, std::size_t size, const char* cause) noexcept {
    TraceLockGuard guard;
    Tracer* tracer = globalTracer.load(std::memory_order_acquire);
    if (tracer != nullptr) tracer->impl().lost(file, line, size, cause);
}

void hideSecretInTrace(std::string_view secret) {
    if (secret.empty()) return;
    hideSecretsInTrace({secret});
}

void hideSecretsInTrace(const std::vector<std::string_view>& secrets) {
    TraceLockGuard guard;
    Tracer* tracer = globalTracer.load(std::memory_order_acquire);
    if (tracer == nullptr) return;
    // A set handed out stays as it was: the new one shares its automata and
    // adds one.
    std::shared_ptr<const HiddenTexts>& hidden = tracer->impl().hidden_;
    try {
        auto more = std::make_shared<HiddenTexts>(*hidden);
        more->addSecrets(secrets);
        if (more->generation() != hidden->generation()) hidden = std::move(more);
    } catch (...) {
        tracer->impl().stop(faultCause());
    }
}

void hideSecretInTrace(SensitiveString& secret) {
    if (globalTracer.load(std::memory_order_acquire) == nullptr) return;
    const Unprotected opened(secret);
    hideSecretInTrace(std::string_view(opened.c_str()));
}

std::shared_ptr<const HiddenTexts> traceHiddenTexts() {
    TraceLockGuard guard;
    Tracer* tracer = globalTracer.load(std::memory_order_acquire);
    return tracer != nullptr ? tracer->impl().hidden_ : std::make_shared<const HiddenTexts>();
}

TraceScope::TraceScope(const char* file, int line) : file_(file), line_(line), startTick_(tickCountMs()) {
    if (globalTracer.load(std::memory_order_acquire) != nullptr) traceWrite(traceLevelPerf, file_, line_, "Enter");
}

TraceScope::~TraceScope() {
    if (globalTracer.load(std::memory_order_acquire) == nullptr) return;
    char text[64];
    std::snprintf(text, sizeof text, "Exit, %llu ms", static_cast<unsigned long long>(tickCountMs() - startTick_));
    traceWrite(traceLevelPerf, file_, line_, text);
}

}  // namespace cli
