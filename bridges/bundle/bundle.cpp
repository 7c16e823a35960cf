// Staging, ownership and the commit of a module's bundles.
#include "bridges/bundle/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <utility>

#include "bridges/common/record.h"
#include "bridges/lv2/turtle.h"

namespace zelk::bundle {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = ".zelk-bundle-";
constexpr std::size_t kNameMax = 255;

std::string errorText(int error) { return std::strerror(error); }

// Holds SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGQUIT back while alive: a
// run is never ended between the first staged file and the last rename or
// clean-up; a held signal acts when it ends.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

void syncPath(const fs::path& path, int flags) {
    const Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        throw BundleError("cannot flush " + path.string() + ": " + errorText(errno));
    }
}

void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
    const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) throw BundleError("cannot write " + path.string() + ": " + errorText(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw BundleError("cannot write " + path.string() + ": " + errorText(errno));
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) throw BundleError("cannot write " + path.string() + ": " + errorText(errno));
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw BundleError("cannot read " + path.string() + ": " + errorText(errno));
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The whole file read first, so a module file that changes under us is
// copied as one version or refused.
void copyFile(const fs::path& from, const fs::path& to) { writeFile(to, readFile(from), 0755); }

// One bundle folder: where it is, the lock taken on it for the run and the
// hidden staging folder inside it.
struct Folder {
    fs::path path;
    Fd lock;
    fs::path staging;
};

fs::path prepareFolder(const fs::path& dir, const char* what) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) {
        throw BundleError(std::string(what) + " folder " + dir.string() +
                          (ec ? ": " + ec.message() : ": not a folder"));
    }
    return dir;
}

Fd lockFolder(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw BundleError("cannot open folder " + dir.string() + ": " + errorText(errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        // A filesystem without locks (some network ones): runs are then not
        // kept from each other, but each still commits whole.
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) break;
        if (errno != EINTR) {
            throw BundleError("cannot lock folder " + dir.string() + ": " + errorText(errno));
        }
    }
    return fd;
}

// Staging folders left by a run that was killed: none can be live, since
// a run stages only while it holds the folder's lock.
void removeStaleStaging(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kStagingPrefix, 0) == 0) fs::remove_all(entry.path(), ec);
    }
}

fs::path makeStaging(const fs::path& dir) {
    std::string pattern = (dir / (std::string(kStagingPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw BundleError("cannot write in " + dir.string() + ": " + errorText(errno));
    }
    return pattern;
}

enum class Presence { Absent, Ours, Foreign };

bool isRealFolder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool nameExists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool hasRecord(const fs::path& folder, const char* format) {
    if (!isRealFolder(folder)) return false;
    try {
        return bridge::readRecord((folder / bridge::kRecordFileName).string()).format == format;
    } catch (const std::runtime_error&) {
        return false;
    }
}

Presence lv2Presence(const fs::path& bundle) {
    if (!nameExists(bundle)) return Presence::Absent;
    return hasRecord(bundle, "lv2") ? Presence::Ours : Presence::Foreign;
}

// The LADSPA library and its folder: ours when the folder holds a record
// and the library, if there, is a plain file.
Presence ladspaPresence(const fs::path& library, const fs::path& folder, fs::path& foreign) {
    if (!nameExists(library) && !nameExists(folder)) return Presence::Absent;
    struct stat st {};
    const bool libraryOk = !nameExists(library) || (::lstat(library.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    if (libraryOk && hasRecord(folder, "ladspa")) return Presence::Ours;
    foreign = nameExists(library) ? library : folder;
    return Presence::Foreign;
}

std::string notOurs(const fs::path& path) {
    return path.string() + " exists and was not written by zelk-host bundle; --force replaces it";
}

// Every other bundle in `dir` whose record gives one of `ours` identities.
void refuseCollisions(const fs::path& dir, const std::string& ownName, const char* format,
                      const std::map<std::string, std::string>& ours) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string_view suffix = std::string_view(format) == "lv2" ? ".lv2" : bridge::kLadspaSuffix;
        if (name == ownName || name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
            !isRealFolder(entry.path())) {
            continue;
        }
        bridge::BundleRecord other;
        try {
            other = bridge::readRecord((entry.path() / bridge::kRecordFileName).string());
        } catch (const std::runtime_error&) {
            continue;
        }
        if (other.format != format) continue;
        for (const bridge::Layout* layout : other.layouts) {
            std::vector<std::string> theirs;
            if (other.format == "lv2") {
                theirs.push_back(bridge::lv2Uri(other.stem, *layout));
            } else {
                const std::string label = bridge::ladspaLabel(other.stem, *layout);
                theirs.push_back("label " + label);
                theirs.push_back("ID " + std::to_string(bridge::ladspaUniqueId(label)));
            }
            for (const std::string& identity : theirs) {
                const auto hit = ours.find(identity);
                if (hit != ours.end()) {
                    throw BundleError(hit->second + " would have " + identity + ", which " + entry.path().string() +
                                      " (from " + other.stem + ".so) has already; rename one of the module files");
                }
            }
        }
    }
}

// Renames that put the staged files in place, undone in reverse should one fail.
class Commit {
public:
    ~Commit() {
        if (committed_) return;
        for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
            if (it->exchanged) {
                ::renameat2(AT_FDCWD, it->staged.c_str(), AT_FDCWD, it->final.c_str(), RENAME_EXCHANGE);
            } else {
                ::renameat2(AT_FDCWD, it->final.c_str(), AT_FDCWD, it->staged.c_str(), RENAME_NOREPLACE);
            }
        }
    }
    // Swaps `staged` with `final` when that exists (the old one ends up in
    // the staging folder, removed with it), else moves it there.
    void place(const fs::path& staged, const fs::path& final) {
        const bool replace = nameExists(final);
        const int result = ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, final.c_str(),
                                       replace ? RENAME_EXCHANGE : RENAME_NOREPLACE);
        if (result != 0) {
            throw BundleError("cannot put " + final.string() + " in place: " + errorText(errno));
        }
        done_.push_back({staged, final, replace});
    }
    void done() { committed_ = true; }

private:
    struct Step {
        fs::path staged, final;
        bool exchanged;
    };
    std::vector<Step> done_;
    bool committed_ = false;
};

struct Staged {
    fs::path staged, final;
};

}  // namespace

Result makeBundles(const Request& request) {
    const std::string stem = bridge::moduleStem(request.moduleFile.filename().string());
    if (stem.empty() || stem == "." || stem == "..") {
        throw BundleError("module " + request.moduleFile.string() + ": its file name leaves no stem to name the bundle by");
    }
    if (std::any_of(stem.begin(), stem.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        // lilv cannot load a bundle whose folder name holds one.
        throw BundleError("module " + request.moduleFile.string() +
                          ": its file name holds a control character, which hosts cannot load a bundle by; rename the file");
    }
    if (stem.size() + std::string(bridge::kLadspaSuffix).size() + 3 > kNameMax) {
        throw BundleError("module " + request.moduleFile.string() + ": its file name is too long for the bundle's file names");
    }
    Result result;
    result.trial = tryModule(request.module);
    const Trial& trial = result.trial;
    const DSPDescriptionEx& descriptor = request.module->descriptor();

    std::string turtle;
    try {
        turtle = bridge::pluginTurtle(descriptor, stem, trial.layouts);
    } catch (const std::invalid_argument& e) {
        throw BundleError("module " + request.moduleFile.string() + ": " + e.what());
    }
    const fs::path lv2Bridge = request.bridgeFolder / "zelk_lv2_bridge.so";
    const fs::path ladspaBridge = request.bridgeFolder / "zelk_ladspa_bridge.so";
    for (const fs::path& bridge : {request.lv2Folder.empty() ? fs::path() : lv2Bridge,
                                   request.ladspaFolder.empty() ? fs::path() : ladspaBridge}) {
        std::error_code ec;
        if (!bridge.empty() && !fs::is_regular_file(bridge, ec)) throw BundleError("bridge " + bridge.string() + " not found");
    }
    const std::string moduleCopy = host::moduleFileName(stem);
    bridge::BundleRecord record;
    record.stem = stem;
    record.layouts = trial.layouts;
    record.inPlaceSafe = trial.inPlaceSafe;
    record.descriptorPrint = bridge::descriptorPrint(descriptor);

    // The folders, each locked once (both formats may share one), in the
    // order of their identity so that concurrent runs never wait on each
    // other in a circle.
    std::vector<Folder> folders;
    std::map<std::pair<dev_t, ino_t>, fs::path> unique;
    auto addFolder = [&](const fs::path& dir, const char* what) -> fs::path {
        const fs::path path = prepareFolder(dir, what);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw BundleError("cannot read folder " + path.string() + ": " + errorText(errno));
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        if (unique.count(key) == 0) unique[key] = path;
        return unique[key];
    };
    const fs::path lv2Dir = request.lv2Folder.empty() ? fs::path() : addFolder(request.lv2Folder, "--lv2");
    const fs::path ladspaDir = request.ladspaFolder.empty() ? fs::path() : addFolder(request.ladspaFolder, "--ladspa");
    for (const auto& [key, path] : unique) folders.push_back({path, lockFolder(path), {}});
    auto folderOf = [&](const fs::path& dir) -> Folder& {
        for (Folder& f : folders) {
            if (f.path == dir) return f;
        }
        throw BundleError("internal: folder " + dir.string() + " not locked");
    };

    // What is there, checked under the locks.
    const fs::path lv2Bundle = lv2Dir / (stem + ".lv2");
    const fs::path ladspaLibrary = ladspaDir / (stem + std::string(bridge::kLadspaSuffix) + ".so");
    const fs::path ladspaFolder = ladspaDir / (stem + std::string(bridge::kLadspaSuffix));
    for (Folder& f : folders) removeStaleStaging(f.path);
    if (!lv2Dir.empty()) {
        if (lv2Presence(lv2Bundle) == Presence::Foreign && !request.force) throw BundleError(notOurs(lv2Bundle));
        std::map<std::string, std::string> ours;
        for (const bridge::Layout* layout : trial.layouts) {
            ours[bridge::lv2Uri(stem, *layout)] = request.moduleFile.string();
        }
        refuseCollisions(lv2Dir, lv2Bundle.filename().string(), "lv2", ours);
    }
    if (!ladspaDir.empty()) {
        fs::path foreign;
        if (ladspaPresence(ladspaLibrary, ladspaFolder, foreign) == Presence::Foreign && !request.force) {
            throw BundleError(notOurs(foreign));
        }
        std::map<std::string, std::string> ours;
        for (const bridge::Layout* layout : trial.layouts) {
            const std::string label = bridge::ladspaLabel(stem, *layout);
            ours["label " + label] = request.moduleFile.string();
            ours["ID " + std::to_string(bridge::ladspaUniqueId(label))] = request.moduleFile.string();
        }
        refuseCollisions(ladspaDir, ladspaFolder.filename().string(), "ladspa", ours);
    }

    // Staged, committed, cleaned up, with signals held back throughout.
    const SignalsHeld held;
    struct StagingCleanup {
        std::vector<Folder>& folders;
        ~StagingCleanup() {
            std::error_code ec;
            for (Folder& f : folders) {
                if (!f.staging.empty()) fs::remove_all(f.staging, ec);
            }
        }
    } cleanup{folders};
    for (Folder& f : folders) f.staging = makeStaging(f.path);

    std::vector<Staged> staged;
    if (!lv2Dir.empty()) {
        const fs::path stage = folderOf(lv2Dir).staging / lv2Bundle.filename();
        if (::mkdir(stage.c_str(), 0755) != 0) throw BundleError("cannot create " + stage.string() + ": " + errorText(errno));
        record.format = "lv2";
        writeFile(stage / "manifest.ttl", bridge::manifestTurtle(stem, trial.layouts), 0644);
        writeFile(stage / (stem + ".ttl"), turtle, 0644);
        copyFile(lv2Bridge, stage / (stem + std::string(bridge::kLv2Suffix) + ".so"));
        copyFile(request.moduleFile, stage / moduleCopy);
        writeFile(stage / bridge::kRecordFileName, bridge::recordText(record, descriptor), 0644);
        syncPath(stage, O_RDONLY | O_DIRECTORY);
        staged.push_back({stage, lv2Bundle});
        Written w{"LV2 bundle", lv2Bundle, {}};
        for (const bridge::Layout* layout : trial.layouts) {
            w.plugins.push_back({bridge::lv2Uri(stem, *layout), bridge::pluginName(descriptor, *layout)});
        }
        result.written.push_back(std::move(w));
    }
    if (!ladspaDir.empty()) {
        const fs::path staging = folderOf(ladspaDir).staging;
        const fs::path stage = staging / ladspaFolder.filename();
        if (::mkdir(stage.c_str(), 0755) != 0) throw BundleError("cannot create " + stage.string() + ": " + errorText(errno));
        record.format = "ladspa";
        copyFile(request.moduleFile, stage / (stem + std::string(bridge::kLadspaModuleExtension)));
        writeFile(stage / bridge::kRecordFileName, bridge::recordText(record, descriptor), 0644);
        syncPath(stage, O_RDONLY | O_DIRECTORY);
        copyFile(ladspaBridge, staging / ladspaLibrary.filename());
        // The folder first: a library is never in place without its module.
        staged.push_back({stage, ladspaFolder});
        staged.push_back({staging / ladspaLibrary.filename(), ladspaLibrary});
        Written w{"LADSPA library", ladspaLibrary, {}};
        for (const bridge::Layout* layout : trial.layouts) {
            const std::string label = bridge::ladspaLabel(stem, *layout);
            w.plugins.push_back({label + "  id " + std::to_string(bridge::ladspaUniqueId(label)),
                                 bridge::pluginName(descriptor, *layout)});
        }
        result.written.push_back(std::move(w));
    }
    for (Folder& f : folders) syncPath(f.staging, O_RDONLY | O_DIRECTORY);

    Commit commit;
    // With --force a foreign file or link where a folder goes is swapped
    // out like anything else: renameat2 exchanges names of any kind.
    for (const Staged& s : staged) commit.place(s.staged, s.final);
    for (Folder& f : folders) syncPath(f.path, O_RDONLY | O_DIRECTORY);
    commit.done();
    return result;
}

}  // namespace zelk::bundle
