// Writing files: a save's document, and the files of tarnis.io's writers, through one rule. A write
// replaces its target through a temporary file, renamed over it only once the whole file has been
// written and synced, wherever that cannot be told from writing the file in place; there a failed
// write leaves the old file as it was. Elsewhere it writes in place. Several files written together
// are all written before any is put in place.
#include "graphml/file_replace.hpp"
#include "graphml/graphml_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarnis::py::graphml {
namespace {

// The writer of one file: `raw` takes bytes into the file; `zip`, when compressing, is the gzip
// writer over it (or over a file of its own).
struct Writer {
    Ref raw;
    Ref zip;

    PyObject *get() const { return zip ? zip.get() : raw.get(); }

    // The gzip writer first, so that its trailer reaches the file before that is closed.
    bool close() const {
        for (PyObject *f : {zip.get(), raw.get()}) {
            if (f && !call_ok(PyObject_CallMethod(f, "close", nullptr))) return false;
        }
        return true;
    }

    // Closes whatever is still open, keeping the error that ended the write.
    void close_after_error() const {
        PendingError keep;
        for (PyObject *f : {zip.get(), raw.get()}) {
            if (f && !call_ok(PyObject_CallMethod(f, "close", nullptr))) PyErr_Clear();
        }
    }
};

// gzip.GzipFile's keywords for `out`: the header names the target, as gzip.open(path) would, not
// the temporary file; the level is gzip's own unless the output names one.
PyObject *gzip_kwargs(const FileOutput &out, PyObject *mode, PyObject *fileobj) {
    Ref kwargs(Py_BuildValue("{s:O,s:O}", "filename", out.path, "mode", mode));
    if (!kwargs) return nullptr;
    if (fileobj && PyDict_SetItemString(kwargs.get(), "fileobj", fileobj) < 0) return nullptr;
    if (out.level >= 0) {
        Ref level(PyLong_FromLong(out.level));
        if (!level || PyDict_SetItemString(kwargs.get(), "compresslevel", level.get()) < 0) return nullptr;
    }
    return kwargs.release();
}

bool open_gzip(Writer &w, const FileOutput &out, PyObject *fileobj) {
    Ref gzip_file(PyObject_GetAttrString(out.gzip, "GzipFile"));
    Ref mode(PyUnicode_FromString("wb"));
    if (!gzip_file || !mode) return false;
    Ref kwargs(gzip_kwargs(out, mode.get(), fileobj));
    Ref noargs(PyTuple_New(0));
    if (!kwargs || !noargs) return false;
    w.zip.reset(PyObject_Call(gzip_file.get(), noargs.get(), kwargs.get()));
    return static_cast<bool>(w.zip);
}

// Opens the writer over `fd`, the temporary file's descriptor, which stays open and owned by the
// temporary file: an unnamed file is gone once its last descriptor closes.
bool open_over_fd(Writer &w, int fd, const FileOutput &out) {
    Ref open(builtin_open());
    Ref fd_obj(PyLong_FromLong(fd));
    Ref mode(PyUnicode_FromString("wb"));
    if (!open || !fd_obj || !mode) return false;
    // The UTF-8 bytes themselves: what a text file with that encoding writes on this platform.
    w.raw.reset(call_kw(open.get(), {fd_obj.get(), mode.get()}, "closefd", Py_False));
    if (!w.raw || !out.gzip) return static_cast<bool>(w.raw);
    return open_gzip(w, out, w.raw.get());
}

// The writer straight onto the path: the open of a direct write, with its errors.
bool open_in_place(Writer &w, const FileOutput &out) {
    if (!out.gzip || out.level < 0) {
        Ref &writer = out.gzip ? w.zip : w.raw;
        writer.reset(open_path(out.path, out.gzip, "wb"));
        return static_cast<bool>(writer);
    }
    return open_gzip(w, out, nullptr);
}

// Hands the whole document to `file`'s write method as UTF-8 bytes.
bool write_bytes(PyObject *file, const Document &doc) {
    Ref write(PyUnicode_InternFromString("write"));
    if (!write) return false;
    if (!doc.rendered) {
        Ref data(PyUnicode_AsUTF8String(doc.text));
        return data && call_ok(call1(file, write.get(), data.get()));
    }
    return doc.rendered->write([&](const char *p, size_t n) {
        Ref data(PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n)));
        return data && call_ok(call1(file, write.get(), data.get()));
    });
}

// ---- replacing the file ------------------------------------------------------------------------

// A file descriptor, closed on scope exit.
class Fd {
  public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// Runs a system call without the interpreter lock, as file systems can be slow, and again when a
// signal interrupted it; errno is the call's own afterwards.
template <typename F>
auto unlocked(F &&call) noexcept {
    decltype(call()) r;
    int err;
    do {
        Py_BEGIN_ALLOW_THREADS
        r = call();
        err = errno;
        Py_END_ALLOW_THREADS
    } while (r == -1 && err == EINTR);
    errno = err;
    return r;
}

struct FreeDeleter {
    void operator()(char *p) const noexcept { std::free(p); }
};

#ifdef O_PATH
constexpr int kDirOpenFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// A file's extended attributes, access control lists among them, sorted by name; false when they
// cannot be read whole.
using Xattrs = std::vector<std::pair<std::string, std::string>>;

bool read_xattrs(int fd, Xattrs &out) {
#ifdef __linux__
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;  // the file system keeps none
    std::string names(static_cast<size_t>(size), '\0');
    size = ::flistxattr(fd, names.data(), names.size());
    if (size < 0) return false;
    names.resize(static_cast<size_t>(size));
    for (size_t at = 0; at < names.size();) {
        const char *name = names.c_str() + at;
        const size_t len = std::strlen(name);
        ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
        if (n < 0) return false;
        std::string value(static_cast<size_t>(n), '\0');
        n = ::fgetxattr(fd, name, value.data(), value.size());
        if (n < 0) return false;
        value.resize(static_cast<size_t>(n));
        out.emplace_back(std::string(name, len), std::move(value));
        at += len + 1;
    }
    std::sort(out.begin(), out.end());
#else
    (void)fd;
    (void)out;
#endif
    return true;
}

// The temporary file of a replacing save, in the directory of the file it replaces. Where the file
// system allows it has no name while it is written, so that a killed save leaves nothing; it gets
// one only for the rename that puts it in place, and it never outlives the save.
class TempFile {
  public:
    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() { discard(); }

    bool prepare(const std::string &path);
    int fd() const noexcept { return fd_.get(); }
    bool commit();
    void discard() noexcept;

  private:
    bool create();
    bool carry_over(const struct stat &old, int old_fd);
    bool give_name();
    std::string next_name() const;

    Fd dir_, fd_;
    std::string name_;  // the name of the file to replace, in dir_
    std::string temp_;  // the temporary file's name, while it has one
};

// Sets up the replacement of `path`, only where nothing but the identity of the file tells it from
// writing in place: either the path names nothing yet, or it leads to a regular file with no other
// name, which the caller may open for writing (open itself judges, root included, with the flags
// of the in-place open short of truncating) and whose owner, group, mode and extended attributes a
// new file in its directory takes on; and that directory takes the new file. False: the save
// writes in place.
bool TempFile::prepare(const std::string &path) {
    struct stat st {};
    std::string target = path;
    Fd probe;
    if (unlocked([&] { return ::lstat(path.c_str(), &st); }) == 0) {
        if (unlocked([&] { return ::stat(path.c_str(), &st); }) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
            return false;
        const int fd = unlocked(
            [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666); });
        if (fd < 0) return false;
        probe.reset(fd);
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
        // The file's own name is replaced, so that symlinks on the way stay as they are.
        char *real = nullptr;
        if (unlocked([&] { return (real = ::realpath(path.c_str(), nullptr)) ? 0 : -1; }) != 0) return false;
        const std::unique_ptr<char, FreeDeleter> owned(real);
        target = real;
    } else if (errno != ENOENT) {
        return false;
    }
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    name_ = slash == std::string::npos ? target : target.substr(slash + 1);
    const int dir_fd = unlocked([&] { return ::open(dir.c_str(), kDirOpenFlags); });
    if (dir_fd < 0) return false;
    dir_.reset(dir_fd);
    if (probe) {
        struct stat named {};
        if (::fstatat(dir_fd, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
            named.st_ino != st.st_ino)
            return false;
    }
    return create() && (!probe || carry_over(st, probe.get()));
}

// Creates the file as open() creates a new one (0666 less the umask, or the directory's default
// access list): unnamed, or under a fresh hidden name where the file system has no unnamed files.
bool TempFile::create() {
#ifdef O_TMPFILE
    const int fd = unlocked([&] { return ::openat(dir_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); });
    if (fd >= 0) {
        fd_.reset(fd);
        return true;
    }
    // How a file system without unnamed files refuses; anything else is the directory's answer.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = next_name();
        const int named =
            unlocked([&] { return ::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
        if (named >= 0) {
            fd_.reset(named);
            temp_ = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Gives the new file the old one's owner, group and mode, as far as the system lets the caller,
// and checks that they took and that the extended attributes match.
bool TempFile::carry_over(const struct stat &old, int old_fd) {
    struct stat now {};
    if (::fstat(fd_.get(), &now) != 0) return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd_.get(), old.st_uid, old.st_gid) != 0)
        return false;
    // After fchown, which may clear the set-id bits.
    if (::fchmod(fd_.get(), old.st_mode & 07777) != 0 || ::fstat(fd_.get(), &now) != 0) return false;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid || (now.st_mode & 07777) != (old.st_mode & 07777))
        return false;
    Xattrs old_attrs, new_attrs;
    return read_xattrs(old_fd, old_attrs) && read_xattrs(fd_.get(), new_attrs) && old_attrs == new_attrs;
}

// Links the unnamed file into its directory under a fresh hidden name: through its /proc entry,
// or by descriptor where /proc is missing.
bool TempFile::give_name() {
#ifdef O_TMPFILE
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = next_name();
        int r = unlocked(
            [&] { return ::linkat(AT_FDCWD, proc.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW); });
        if (r != 0 && errno != EEXIST)
            r = unlocked([&] { return ::linkat(fd_.get(), "", dir_.get(), name.c_str(), AT_EMPTY_PATH); });
        if (r == 0) {
            temp_ = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
#endif
    return false;
}

// Puts the written file in place under the old name in one rename. False where the file system
// refuses; the temporary file goes with discard().
bool TempFile::commit() {
    if (temp_.empty() && !give_name()) return false;
    if (unlocked([&] { return ::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()); }) != 0)
        return false;
    temp_.clear();
    return true;
}

void TempFile::discard() noexcept {
    fd_.reset();
    if (!temp_.empty()) {
        ::unlinkat(dir_.get(), temp_.c_str(), 0);
        temp_.clear();
    }
}

// "." + the old name, cut to at most 48 bytes at a character boundary, + "." + 12 hex digits +
// ".tmp": hidden, recognisable and within the usual name length limit.
std::string TempFile::next_name() const {
    static std::atomic<uint64_t> counter{0};
    const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t x = counter.fetch_add(1, std::memory_order_relaxed) + (static_cast<uint64_t>(::getpid()) << 40) + now;
    x += 0x9e3779b97f4a7c15ULL;  // splitmix64: nearby inputs, unrelated outputs
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(x & 0xffffffffffffULL));
    size_t cut = std::min<size_t>(name_.size(), 48);
    while (cut > 0 && cut < name_.size() && (static_cast<unsigned char>(name_[cut]) & 0xC0) == 0x80) --cut;
    return "." + name_.substr(0, cut) + "." + hex + ".tmp";
}

// Writes one output into its temporary file and syncs it; false with the error set, the
// temporary file left for discard().
// Whether the built-in open is the io module's own, whose files write the bytes they are given
// straight to the descriptor: a stream may then write there itself. A caller who binds another
// open gets every byte through the file objects that one makes.
bool own_open() {
    Ref open(builtin_open());
    Ref io(PyImport_ImportModule("_io"));
    Ref io_open(io ? PyObject_GetAttrString(io.get(), "open") : nullptr);
    if (!open || !io_open) {
        PyErr_Clear();  // the write through the built-in open reports it
        return false;
    }
    return open.get() == io_open.get();
}

bool write_temp(TempFile &temp, const FileOutput &out, PyObject *os) {
    if (out.stream && !out.gzip && own_open()) {
        switch (out.stream(temp.fd())) {
            case Fast::Done: return call_ok(PyObject_CallMethod(os, "fsync", "i", temp.fd()));
            case Fast::Failed: return false;
            case Fast::Declined:
                // What the stream wrote goes; body writes the file from its start.
                if (::ftruncate(temp.fd(), 0) != 0 || ::lseek(temp.fd(), 0, SEEK_SET) != 0) {
                    PyErr_SetFromErrno(PyExc_OSError);
                    return false;
                }
                break;
        }
    }
    if (out.prepare && !out.prepare()) return false;
    Writer w;
    // Synced before the rename, so that a crash or a late write error (a full disk found on
    // writeback) never leaves a short file under the target's name.
    if (open_over_fd(w, temp.fd(), out) && out.body(w.get()) && w.close() &&
        call_ok(PyObject_CallMethod(os, "fsync", "i", temp.fd())))
        return true;
    w.close_after_error();
    return false;
}

bool write_in_place(const FileOutput &out) {
    if (out.prepare && !out.prepare()) return false;
    Writer w;
    if (open_in_place(w, out) && out.body(w.get()) && w.close()) return true;
    w.close_after_error();
    return false;
}

}  // namespace

bool fs_path(PyObject *file_path, std::string *out) {
    Ref bytes(PyUnicode_EncodeFSDefault(file_path));
    if (!bytes) {
        PyErr_Clear();
        return false;
    }
    const char *p = PyBytes_AS_STRING(bytes.get());
    const auto n = static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()));
    if (std::strlen(p) != n) return false;
    out->assign(p, n);
    return true;
}

bool write_files(std::span<const FileOutput> outputs) {
    // The standard os module rather than a name some module binds, which a caller may rebind.
    Ref os(PyImport_ImportModule("os"));
    if (!os) return false;
    // Null where the output is written in place.
    std::vector<std::unique_ptr<TempFile>> temps(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        std::string path;
        auto temp = std::make_unique<TempFile>();
        if (fs_path(outputs[i].path, &path) && temp->prepare(path)) {
            if (!write_temp(*temp, outputs[i], os.get())) return false;  // the destructors discard
            temps[i] = std::move(temp);
        }
    }
    // What cannot be replaced is written in place, then what can is put in place: a failure up to
    // the first rename leaves every replaced target as it was.
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (!temps[i] && !write_in_place(outputs[i])) return false;
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        // A file system that refuses the rename gets the file written in place.
        if (temps[i] && !temps[i]->commit()) {
            temps[i].reset();
            if (!write_in_place(outputs[i])) return false;
        }
    }
    return true;
}

bool write_document(PyObject *file_path, const Document &doc, PyObject *gzip, std::function<bool()> prepare,
                    std::function<Fast(int fd)> stream) {
    FileOutput out{file_path, gzip, -1, [&](PyObject *file) { return write_bytes(file, doc); }, std::move(prepare),
                   std::move(stream)};
    return write_files(std::span<const FileOutput>(&out, 1));
}

}  // namespace tarnis::py::graphml
