// Staging, ownership and the commit of a module's bundles.
#include "bridges/bundle/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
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
#include <set>
#include <utility>

#include "audio/signals.h"
#include "bridges/common/record.h"
#include "bridges/lv2/turtle.h"

namespace zelk::bundle {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = ".zelk-bundle-";
constexpr std::size_t kNameMax = 255;

std::string errorText(int error) { return std::strerror(error); }

// The audio library holds SIGINT, SIGTERM, SIGHUP and SIGPIPE back; this
// adds SIGQUIT, whose default action would end a run mid-commit.
class QuitHeld {
public:
    QuitHeld() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGQUIT);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    QuitHeld(const QuitHeld&) = delete;
    QuitHeld& operator=(const QuitHeld&) = delete;
    ~QuitHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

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

// A new file holding `text`, with exactly `mode` whatever the umask (as
// make install gives), flushed to disk.
void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
    const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) throw BundleError("cannot write " + path.string() + ": " + errorText(errno));
    if (::fchmod(fd.get(), mode) != 0) throw BundleError("cannot write " + path.string() + ": " + errorText(errno));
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
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw BundleError("cannot read " + path.string() + ": " + errorText(errno));
    return bytes;
}

// A new folder with exactly mode 755.
void makeFolder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0755) != 0 || ::chmod(path.c_str(), 0755) != 0) {
        throw BundleError("cannot create " + path.string() + ": " + errorText(errno));
    }
}

// One bundle folder: where it is, the lock taken on it for the run and the
// hidden staging folder inside it.
struct Folder {
    fs::path path;
    Fd lock;
    fs::path staging;
};

// `dir`, made (mode 755) with any missing parents; those made are added
// to `created`, outermost first.
fs::path prepareFolder(const fs::path& dir, const char* what, std::vector<fs::path>& created) {
    std::vector<fs::path> missing;
    for (fs::path p = dir.lexically_normal(); !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) break;
        if (errno != ENOENT) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0) {
            if (errno == EEXIST) continue;
            throw BundleError(std::string(what) + " folder " + dir.string() + ": cannot create " + it->string() + ": " +
                              errorText(errno));
        }
        created.push_back(*it);
        ::chmod(it->c_str(), 0755);
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        throw BundleError(std::string(what) + " folder " + dir.string() + ": " + errorText(errno));
    }
    if (!S_ISDIR(st.st_mode)) throw BundleError(std::string(what) + " folder " + dir.string() + ": not a folder");
    return dir;
}

Fd lockFolder(const fs::path& dir, const std::function<void(const fs::path&)>& waiting) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw BundleError("cannot open folder " + dir.string() + ": " + errorText(errno));
    int how = LOCK_EX | LOCK_NB;
    while (::flock(fd.get(), how) != 0) {
        // A filesystem without locks (some network ones): runs are then not
        // kept from each other, but each still commits whole.
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) break;
        if (errno == EWOULDBLOCK && how != LOCK_EX) {
            if (waiting) waiting(dir);
            how = LOCK_EX;
            continue;
        }
        if (errno != EINTR) {
            throw BundleError("cannot lock folder " + dir.string() + ": " + errorText(errno));
        }
    }
    return fd;
}

// The names in the folder `path`, "." and ".." left out; none when it
// cannot be read.
std::vector<std::string> entriesOf(const fs::path& path) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

// Removes `path` and what it holds, never following a symlink and never
// crossing into another filesystem (a mount point is left, with the
// folders above it).
void removeTree(const fs::path& path, dev_t device) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    if (st.st_dev != device) return;
    const std::vector<std::string> names = entriesOf(path);
    for (const std::string& name : names) removeTree(path / name, device);
    ::rmdir(path.c_str());
}

dev_t deviceOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// The first folder at or under `path` that lies on a device other than
// `device` (a mount point), or an empty path.
fs::path otherDevice(const fs::path& path, dev_t device) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    if (st.st_dev != device) return path;
    const std::vector<std::string> names = entriesOf(path);
    for (const std::string& name : names) {
        fs::path found = otherDevice(path / name, device);
        if (!found.empty()) return found;
    }
    return {};
}

// A name mkdtemp gave a run's staging folder: the prefix, a process ID, '-'
// and six letters or digits.
bool isStagingName(const std::string& name) {
    if (name.rfind(kStagingPrefix, 0) != 0) return false;
    std::size_t at = kStagingPrefix.size(), digits = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') {
        ++at;
        ++digits;
    }
    if (digits == 0 || at >= name.size() || name[at] != '-') return false;
    const std::string tail = name.substr(at + 1);
    return tail.size() == 6 && std::all_of(tail.begin(), tail.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

constexpr const char* kJournalName = "commit-journal";
bool hasRecord(const fs::path& folder, const char* format);

// Whether `final` may take what a killed run's commit left staged: absent,
// a bundle folder of ours, or a library file whose folder is ours.
bool mayFinish(const fs::path& final) {
    struct stat st {};
    if (::lstat(final.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) return hasRecord(final, "lv2") || hasRecord(final, "ladspa");
    fs::path folder = final;
    folder.replace_extension();
    return S_ISREG(st.st_mode) && final.extension() == ".so" && hasRecord(folder, "ladspa");
}

// A run killed during its commit left its journal (each staged entry's
// inode and name) in its staging folder: the renames it had not made yet
// are made now, in order, so the folder holds that run's bundles whole.
void finishCommit(const fs::path& dir, const fs::path& staging) {
    std::ifstream journal(staging / kJournalName);
    if (!journal) return;
    std::vector<std::pair<ino_t, std::string>> steps;
    for (std::string line; std::getline(journal, line);) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) return;  // cut short: nothing was renamed yet
        steps.emplace_back(static_cast<ino_t>(std::stoull(line.substr(0, space))), line.substr(space + 1));
    }
    if (!journal.eof() || steps.empty()) return;
    for (const auto& [inode, name] : steps) {
        const fs::path staged = staging / name, final = dir / name;
        struct stat st {};
        if (::lstat(final.c_str(), &st) == 0 && st.st_ino == inode) continue;  // made before the kill
        if (::lstat(staged.c_str(), &st) != 0 || st.st_ino != inode || !mayFinish(final)) return;
        const bool replace = ::lstat(final.c_str(), &st) == 0;
        if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, final.c_str(), replace ? RENAME_EXCHANGE : RENAME_NOREPLACE) !=
            0) {
            return;
        }
    }
    syncPath(dir, O_RDONLY | O_DIRECTORY);
}

// Staging folders left by a run that was killed: none can be live, since
// a run stages only while it holds the folder's lock. Only folders of the
// exact staging name that this user owns, never one that holds the module
// being bundled, and never across a mount point.
void removeStaleStaging(const fs::path& dir, const fs::path& module) {
    std::error_code ec;
    const fs::path moduleReal = fs::weakly_canonical(fs::absolute(module, ec), ec);
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        struct stat st {};
        if (!isStagingName(name) || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid()) {
            continue;
        }
        const fs::path real = fs::weakly_canonical(entry.path(), ec);
        const auto [end, _] = std::mismatch(real.begin(), real.end(), moduleReal.begin(), moduleReal.end());
        if (end == real.end()) continue;  // the module lies inside it
        try {
            finishCommit(dir, entry.path());
        } catch (const std::exception&) {
            // A journal that cannot be read or followed: the folder goes.
        }
        removeTree(entry.path(), deviceOf(dir));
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

// What the user added to an earlier bundle folder of ours (a preset file,
// a folder of them): everything in `from` not named in `ours`, hard-linked
// (or, where the filesystem has no links, copied) into `to`, folders
// made anew, symlinks as symlinks. Returns the names carried.
void carryEntry(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) throw BundleError("cannot read " + from.string() + ": " + errorText(errno));
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(to.c_str(), st.st_mode & 07777) != 0 || ::chmod(to.c_str(), st.st_mode & 07777) != 0) {
            throw BundleError("cannot create " + to.string() + ": " + errorText(errno));
        }
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(from, ec)) carryEntry(entry.path(), to / entry.path().filename());
        if (ec) throw BundleError("cannot read " + from.string() + ": " + ec.message());
        return;
    }
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return;
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(from, ec);
        if (!ec) fs::create_symlink(target, to, ec);
        if (ec) throw BundleError("cannot keep " + from.string() + ": " + ec.message());
        return;
    }
    if (!S_ISREG(st.st_mode)) throw BundleError("cannot keep " + from.string() + ": " + errorText(errno));
    writeFile(to, readFile(from), st.st_mode & 0777);
}

std::vector<std::string> carryAdded(const fs::path& from, const fs::path& to, const std::set<std::string>& ours) {
    std::vector<std::string> carried;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(from, ec)) {
        const std::string name = entry.path().filename().string();
        if (ours.count(name) != 0) continue;
        carryEntry(entry.path(), to / name);
        carried.push_back(name);
    }
    if (ec) throw BundleError("cannot read " + from.string() + ": " + ec.message());
    return carried;
}

// Whether `inner` is `outer` or lies inside it (paths made absolute, with
// symlinks of what exists resolved).
bool within(const fs::path& inner, const fs::path& outer) {
    const auto [end, _] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return end == outer.end();
}

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const fs::path real = fs::weakly_canonical(absolute, ec);
    return (ec ? absolute : real).lexically_normal();
}

}  // namespace

Result makeBundles(const Request& request) {
    const std::string fileName = request.moduleFile.filename().string();
    const std::string stem = bridge::moduleStem(fileName);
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
    {
        std::string lower = stem;
        for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower == "manifest") {
            throw BundleError("module " + request.moduleFile.string() +
                              ": its plugin description M.ttl would be the bundle's manifest.ttl; rename the file");
        }
    }

    // Every output folder must lie outside the names this run replaces
    // (checked before anything is made, with symlinks resolved).
    const fs::path lv2Abs = request.lv2Folder.empty() ? fs::path() : resolved(request.lv2Folder);
    const fs::path ladspaAbs = request.ladspaFolder.empty() ? fs::path() : resolved(request.ladspaFolder);
    {
        struct Replaced {
            fs::path path;
            const char* what;
        };
        std::vector<Replaced> replaced;
        if (!lv2Abs.empty()) replaced.push_back({lv2Abs / (stem + ".lv2"), "the LV2 bundle"});
        if (!ladspaAbs.empty()) {
            replaced.push_back({ladspaAbs / (stem + std::string(bridge::kLadspaSuffix) + ".so"), "the LADSPA library"});
            replaced.push_back({ladspaAbs / (stem + std::string(bridge::kLadspaSuffix)), "the LADSPA library's folder"});
        }
        for (const auto& [option, folder] : {std::pair<const char*, fs::path>{"--lv2", lv2Abs}, {"--ladspa", ladspaAbs}}) {
            if (folder.empty()) continue;
            for (const Replaced& r : replaced) {
                if (within(folder, r.path)) {
                    throw BundleError(std::string(option) + " folder " + folder.string() +
                                      (folder == r.path ? " is " : " lies inside ") + r.path.string() + ", " + r.what +
                                      " this run writes; give a folder outside it");
                }
            }
        }
    }

    // The module's bytes, read once: the very bytes tried are the ones
    // copied into the bundles, whatever replaces the file meanwhile.
    const std::string bytes = readFile(request.moduleFile);
    const Fd image(static_cast<int>(::memfd_create("zelk-bundle-module", MFD_CLOEXEC)));
    if (image.get() < 0) throw BundleError("cannot hold the module's bytes: " + errorText(errno));
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(image.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw BundleError("cannot hold the module's bytes: " + errorText(errno));
        done += static_cast<std::size_t>(n);
    }
    const fs::path imagePath = "/proc/self/fd/" + std::to_string(image.get());
    const std::string shownAs = request.moduleFile.string();
    Result result;
    result.trial = tryModuleApart(imagePath, shownAs, request.trialSeconds);
    const Trial& trial = result.trial;
    std::shared_ptr<const host::Module> module;
    try {
        module = host::Module::load(imagePath);
    } catch (const host::HostError& e) {
        std::string what = e.what();
        const std::size_t at = what.find(imagePath.string());
        if (at != std::string::npos) what.replace(at, imagePath.string().size(), shownAs);
        throw BundleError(what);
    }
    const DSPDescriptionEx& descriptor = module->descriptor();
    if (bridge::descriptorPrint(descriptor) != trial.descriptorPrint) {
        throw BundleError("module " + shownAs + ": a second call of its entry point gave another descriptor");
    }

    std::string turtle;
    try {
        turtle = bridge::pluginTurtle(descriptor, stem, trial.layouts);
    } catch (const std::invalid_argument& e) {
        throw BundleError("module " + shownAs + ": " + e.what());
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
    record.descriptorPrint = trial.descriptorPrint;
    record.moduleHash = bridge::bytesHash(bytes.data(), bytes.size());
    record.haveModuleHash = true;
    record.fileName = fileName;

    // Folders this run makes are removed again should it fail.
    struct CreatedFolders {
        std::vector<fs::path> paths;
        bool keep = false;
        ~CreatedFolders() {
            if (keep) return;
            for (auto it = paths.rbegin(); it != paths.rend(); ++it) ::rmdir(it->c_str());
        }
    } created;

    // The folders, each locked once (both formats may share one), in the
    // order of their identity so that concurrent runs never wait on each
    // other in a circle.
    std::vector<Folder> folders;
    std::map<std::pair<dev_t, ino_t>, fs::path> unique;
    auto addFolder = [&](const fs::path& dir, const char* what) -> fs::path {
        const fs::path path = prepareFolder(dir, what, created.paths);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw BundleError("cannot read folder " + path.string() + ": " + errorText(errno));
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        if (unique.count(key) == 0) unique[key] = path;
        return unique[key];
    };
    const fs::path lv2Dir = request.lv2Folder.empty() ? fs::path() : addFolder(request.lv2Folder, "--lv2");
    const fs::path ladspaDir = request.ladspaFolder.empty() ? fs::path() : addFolder(request.ladspaFolder, "--ladspa");
    for (const auto& [key, path] : unique) folders.push_back({path, lockFolder(path, request.waiting), {}});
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
    for (Folder& f : folders) removeStaleStaging(f.path, request.moduleFile);
    // Another module file of this stem (foo.SO beside foo.so) would
    // silently take its bundle's place.
    auto sameStem = [&](const fs::path& folder) {
        bridge::BundleRecord other;
        try {
            other = bridge::readRecord((folder / bridge::kRecordFileName).string());
        } catch (const std::runtime_error&) {
            return;
        }
        if (!other.fileName.empty() && other.fileName != fileName && !request.force) {
            throw BundleError("module files " + fileName + " and " + other.fileName + " give one bundle name " + stem +
                              ": " + folder.string() + " was made from " + other.fileName +
                              "; rename one of them (--force replaces it)");
        }
    };
    // Nothing is ever removed across a filesystem boundary.
    auto sameDevice = [&](const fs::path& final, const fs::path& dir) {
        const fs::path mount = otherDevice(final, deviceOf(dir));
        if (!mount.empty()) {
            throw BundleError(mount.string() + " is a mount point inside " + final.string() +
                              ", which this run would replace; zelk-host bundle never removes across filesystems");
        }
    };
    bool lv2Ours = false, ladspaOurs = false;
    if (!lv2Dir.empty()) {
        const Presence presence = lv2Presence(lv2Bundle);
        if (presence == Presence::Foreign && !request.force) throw BundleError(notOurs(lv2Bundle));
        lv2Ours = presence == Presence::Ours;
        if (lv2Ours) sameStem(lv2Bundle);
        sameDevice(lv2Bundle, lv2Dir);
        std::map<std::string, std::string> ours;
        for (const bridge::Layout* layout : trial.layouts) {
            ours[bridge::lv2Uri(stem, *layout)] = request.moduleFile.string();
        }
        refuseCollisions(lv2Dir, lv2Bundle.filename().string(), "lv2", ours);
    }
    if (!ladspaDir.empty()) {
        fs::path foreign;
        const Presence presence = ladspaPresence(ladspaLibrary, ladspaFolder, foreign);
        if (presence == Presence::Foreign && !request.force) throw BundleError(notOurs(foreign));
        ladspaOurs = presence == Presence::Ours;
        if (ladspaOurs) sameStem(ladspaFolder);
        sameDevice(ladspaFolder, ladspaDir);
        std::map<std::string, std::string> ours;
        for (const bridge::Layout* layout : trial.layouts) {
            const std::string label = bridge::ladspaLabel(stem, *layout);
            ours["label " + label] = request.moduleFile.string();
            ours["ID " + std::to_string(bridge::ladspaUniqueId(label))] = request.moduleFile.string();
        }
        refuseCollisions(ladspaDir, ladspaFolder.filename().string(), "ladspa", ours);
    }

    // Staged, committed, cleaned up, with signals held back throughout.
    const audio::SignalsHeld held;
    const QuitHeld quitHeld;
    struct StagingCleanup {
        std::vector<Folder>& folders;
        ~StagingCleanup() {
            for (Folder& f : folders) {
                if (!f.staging.empty()) removeTree(f.staging, deviceOf(f.path));
            }
        }
    } cleanup{folders};
    for (Folder& f : folders) f.staging = makeStaging(f.path);

    std::vector<Staged> staged;
    if (!lv2Dir.empty()) {
        const fs::path stage = folderOf(lv2Dir).staging / lv2Bundle.filename();
        makeFolder(stage);
        record.format = "lv2";
        const std::string plugin = stem + ".ttl", binary = stem + std::string(bridge::kLv2Suffix) + ".so";
        writeFile(stage / "manifest.ttl", bridge::manifestTurtle(stem, trial.layouts), 0644);
        writeFile(stage / plugin, turtle, 0644);
        writeFile(stage / binary, readFile(lv2Bridge), 0755);
        writeFile(stage / moduleCopy, bytes, 0755);
        writeFile(stage / bridge::kRecordFileName, bridge::recordText(record, descriptor), 0644);
        if (lv2Ours) {
            carryAdded(lv2Bundle, stage, {"manifest.ttl", plugin, binary, moduleCopy, bridge::kRecordFileName});
        }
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
        makeFolder(stage);
        record.format = "ladspa";
        const std::string copy = stem + std::string(bridge::kLadspaModuleExtension);
        writeFile(stage / copy, bytes, 0755);
        writeFile(stage / bridge::kRecordFileName, bridge::recordText(record, descriptor), 0644);
        if (ladspaOurs) carryAdded(ladspaFolder, stage, {copy, bridge::kRecordFileName});
        syncPath(stage, O_RDONLY | O_DIRECTORY);
        writeFile(staging / ladspaLibrary.filename(), readFile(ladspaBridge), 0755);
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
    // Each folder's journal of its renames, for a later run to finish them
    // should this one be killed among them.
    for (Folder& f : folders) {
        std::string journal;
        for (const Staged& st : staged) {
            if (st.staged.parent_path() != f.staging) continue;
            struct stat info {};
            if (::lstat(st.staged.c_str(), &info) != 0) {
                throw BundleError("cannot read " + st.staged.string() + ": " + errorText(errno));
            }
            journal += std::to_string(info.st_ino) + " " + st.staged.filename().string() + "\n";
        }
        writeFile(f.staging / kJournalName, journal, 0644);
        syncPath(f.staging, O_RDONLY | O_DIRECTORY);
    }
    // The report comes last before the renames, once nothing but them can
    // fail (a journal that does not fit on the disk comes before it): a
    // report that cannot be written leaves the folders as they were.
    if (request.report) request.report(result);

    Commit commit;
    // With --force a foreign file or link where a folder goes is swapped
    // out like anything else: renameat2 exchanges names of any kind.
    for (const Staged& s : staged) commit.place(s.staged, s.final);
    for (Folder& f : folders) syncPath(f.path, O_RDONLY | O_DIRECTORY);
    commit.done();
    created.keep = true;
    return result;
}

}  // namespace zelk::bundle
