"""How save_to_file puts its document in place.

A save replaces the target through a temporary file only where that is indistinguishable from
writing the file itself, apart from surviving a failure: then a failed or killed save leaves the
old bytes and nothing else. Everywhere else it writes in place, as opening the path for writing
does, with the same exceptions and the same file.
"""

import contextlib
import ctypes
import errno
import gzip
import os
import pathlib
import pickle
import platform
import resource
import shutil
import signal
import stat
import tempfile
import traceback

import pytest

from tarnis.kestrum import DiGraph, save_to_file

from conftest import graph_of
from graphml_reference import reference_save
from write_faults import killed_mid_write


SMALL = [("a", {"color": "red", "n": 1}), ("b", {"w": 2.5, "flag": True})]
OLD = b"the old bytes\n"


@pytest.fixture
def large():
    # Random texts, so the document stays large when compressed.
    return graph_of(nodes=[(f"n{i}", {"blob": os.urandom(24).hex()}) for i in range(2000)])


# ---- as root --------------------------------------------------------------------------------------

@contextlib.contextmanager
def file_size_limit():
    """Writes beyond 4 KiB fail with EFBIG, as a full disk fails them with ENOSPC."""
    old_limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, old_limit[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old_limit)
        signal.signal(signal.SIGXFSZ, old_handler)


@pytest.mark.parametrize("name, enable_zip", [("g.graphml", False), ("g.graphmlz", True)])
def test_write_error_keeps_existing_target(tmp_path, large, name, enable_zip):
    target = tmp_path / name
    original = b"original " * 1000  # larger than the limit: an in-place write would have cut it
    target.write_bytes(original)
    with file_size_limit(), pytest.raises(OSError) as info:
        save_to_file(large, str(target), enable_zip)
    assert info.value.errno == errno.EFBIG
    assert target.read_bytes() == original
    assert os.listdir(tmp_path) == [name]


def test_write_error_on_new_target_leaves_nothing(tmp_path, large):
    with file_size_limit(), pytest.raises(OSError):
        save_to_file(large, str(tmp_path / "g.graphml"))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name, enable_zip", [("g.graphml", False), ("g.graphmlz", True)])
def test_failure_after_last_write_keeps_existing_target(tmp_path, monkeypatch, name, enable_zip):
    def fsync(fd):
        raise OSError(errno.EIO, "I/O error on writeback")

    monkeypatch.setattr(os, "fsync", fsync)
    target = tmp_path / name
    target.write_bytes(b"original")
    with pytest.raises(OSError) as info:
        save_to_file(graph_of(nodes=SMALL), str(target), enable_zip)
    assert info.value.errno == errno.EIO
    assert target.read_bytes() == b"original"
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755])
@pytest.mark.parametrize("name, enable_zip", [("g.graphml", False), ("g.graphmlz", True)])
def test_replaced_file_keeps_its_mode(tmp_path, mode, name, enable_zip):
    target = tmp_path / name
    target.write_bytes(b"original")
    target.chmod(mode)
    save_to_file(graph_of(nodes=SMALL), str(target), enable_zip)
    assert stat.S_IMODE(target.stat().st_mode) == mode
    assert target.read_bytes() != b"original"


@pytest.mark.parametrize("umask, expected", [(0o022, 0o644), (0o027, 0o640), (0o002, 0o664)])
def test_new_file_gets_mode_of_open(tmp_path, umask, expected):
    old = os.umask(umask)
    try:
        save_to_file(DiGraph(), str(tmp_path / "g.graphml"))
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "g.graphml").stat().st_mode) == expected


@pytest.mark.skipif(os.geteuid() != 0, reason="changing a file's owner needs root")
def test_replaced_file_keeps_its_owner(tmp_path):
    target = tmp_path / "g.graphml"
    target.write_bytes(b"original")
    os.chown(target, 1234, 5678)
    save_to_file(DiGraph(), str(target))
    st = target.stat()
    assert (st.st_uid, st.st_gid) == (1234, 5678)


def test_symlinked_target_is_written_through(tmp_path):
    real = tmp_path / "real.graphml"
    real.write_bytes(b"original")
    link = tmp_path / "link.graphml"
    link.symlink_to(real.name)
    save_to_file(graph_of(nodes=SMALL), str(link))
    assert link.is_symlink()
    assert real.read_bytes() == reference_save(SMALL, [])
    assert sorted(os.listdir(tmp_path)) == ["link.graphml", "real.graphml"]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_device_target_is_written_not_replaced(tmp_path):
    link = tmp_path / "full.graphml"
    link.symlink_to("/dev/full")
    with pytest.raises(OSError) as info:
        save_to_file(DiGraph(), str(link))
    assert info.value.errno == errno.ENOSPC
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)
    assert os.listdir(tmp_path) == ["full.graphml"]


def test_longest_names_still_save(tmp_path):
    target = tmp_path / ("n" * 247 + ".graphml")  # 255 bytes, the usual name limit
    target.write_bytes(b"original")
    save_to_file(DiGraph(), str(target))
    assert target.read_bytes().startswith(b"<?xml")
    assert os.listdir(tmp_path) == [target.name]


def test_unwritable_paths_raise_oserror(tmp_path):
    with pytest.raises(FileNotFoundError):
        save_to_file(DiGraph(), str(tmp_path / "missing" / "g.graphml"))
    (tmp_path / "dir.graphml").mkdir()
    with pytest.raises(IsADirectoryError):
        save_to_file(DiGraph(), str(tmp_path / "dir.graphml"))
    assert os.listdir(tmp_path) == ["dir.graphml"]


@pytest.mark.parametrize("zipped", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("make, stem, exc, err", [
    (lambda: None, "nodir/x", FileNotFoundError, errno.ENOENT),
    (lambda: os.mkdir("dir.graphml") or os.mkdir("dir.graphmlz"), "dir", IsADirectoryError, errno.EISDIR),
    (lambda: pathlib.Path("file").write_bytes(OLD), "file/x", NotADirectoryError, errno.ENOTDIR),
], ids=["missing directory", "directory at the path", "file where a directory should be"])
def test_errors_name_the_path_as_given(tmp_path, monkeypatch, make, stem, exc, err, zipped):
    monkeypatch.chdir(tmp_path)
    make()
    before = sorted(os.listdir())
    file_path = stem + (".graphmlz" if zipped else ".graphml")
    with pytest.raises(exc) as info:
        save_to_file(graph_of(nodes=SMALL), file_path, zipped)
    assert (info.value.errno, info.value.filename) == (err, file_path)
    assert str(info.value) == f"[Errno {err}] {os.strerror(err)}: {file_path!r}"
    assert sorted(os.listdir()) == before


# ---- as an unprivileged user ----------------------------------------------------------------------
#
# Each case is set up twice, as root. In one copy a child running as uid and gid 65534 opens the
# path for writing and writes the document, as a direct save does; in the other it calls
# save_to_file. Both must raise the same or nothing, and leave the same files behind, except that
# a save failing or killed while writing leaves everything exactly as it was.

NOBODY = 65534
OTHER = 65533  # a second unprivileged user

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="running as another user needs root")


class Printed:
    """A value only str() can write: a graph holding one is saved through the element-tree route."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.fixture(params=["native writer", "element tree"])
def document(request):
    """A graph and its document, larger than the file size limit below even when compressed."""
    nodes = [(f"n{i}", {"blob": os.urandom(24).hex()}) for i in range(300)]
    if request.param == "element tree":
        nodes.append(("p", {"v": Printed("printed")}))
    return graph_of(nodes=nodes), reference_save(nodes, []).decode("utf-8")


@pytest.fixture
def scratch():
    """A directory the unprivileged user can reach (pytest's own are private to root)."""
    path = tempfile.mkdtemp(prefix="tarnis-")
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path)


def direct_save(text, file_path, zipped):
    if zipped:
        with gzip.open(file_path, "wb") as f:
            f.write(text.encode("utf-8"))
    else:
        with open(file_path, "w", encoding="utf-8") as f:
            f.write(text)


# Conditions set up in the child before it saves.

def limit_file_size():
    """Writes beyond 4 KiB fail with EFBIG, for good."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))


# Per architecture: its seccomp audit value and its numbers of the system calls refused below.
SYSCALLS = {
    "x86_64": (0xC000003E, {"openat": 257, "renameat": 264, "renameat2": 316}),
    "aarch64": (0xC00000B7, {"openat": 56, "renameat": 38, "renameat2": 276}),
}


def refuse(rules):
    """From here on the system calls of `rules` [(name, flag bits or None, errno)] fail with that
    errno; with flag bits, only when their flags argument (the third) holds all those bits."""

    class Insn(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8), ("k", ctypes.c_uint32)]

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_uint16), ("filter", ctypes.POINTER(Insn))]

    load, jump_if_equal, and_, ret = 0x20, 0x15, 0x54, 0x06
    arch, numbers = SYSCALLS[platform.machine()]
    allow = (ret, 0, 0, 0x7FFF0000)
    code = [(load, 0, 0, 4), (jump_if_equal, 1, 0, arch), allow]
    for name, bits, err in rules:
        # The low word of the third argument, then: all bits there, or on to the next rule.
        test = [] if bits is None else [(load, 0, 0, 32), (and_, 0, 0, bits), (jump_if_equal, 0, 1, bits)]
        code += [(load, 0, 0, 0), (jump_if_equal, 0, len(test) + 1, numbers[name]), *test,
                 (ret, 0, 0, 0x00050000 | err)]
    code.append(allow)
    program = Program(len(code), (Insn * len(code))(*code))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int] + [ctypes.c_ulong] * 4
    set_no_new_privs, set_seccomp, filter_mode = 38, 22, 2
    if libc.prctl(set_no_new_privs, 1, 0, 0, 0) or libc.prctl(set_seccomp, filter_mode, ctypes.addressof(program), 0, 0):
        raise OSError(ctypes.get_errno(), "seccomp filter refused")


def no_unnamed_files():
    """Opens with O_TMPFILE fail, as on a file system without unnamed files."""
    refuse([("openat", os.O_TMPFILE & ~os.O_DIRECTORY, errno.EOPNOTSUPP)])


def renames_refused():
    """Renames fail for want of permission, as a security module or an append-only directory
    refuses them."""
    refuse([("renameat", None, errno.EPERM), ("renameat2", None, errno.EPERM)])


CONDITIONS = {"file size limit": limit_file_size, "killed mid-write": killed_mid_write,
              "no unnamed files": no_unnamed_files, "renames refused": renames_refused}
FAULTS = {"file size limit", "killed mid-write"}


def as_nobody(workdir, conditions, action):
    """What action() does when run in `workdir` as uid and gid 65534 under `conditions`: ("ok",),
    ("raised", type name, errno, filename, message) or ("killed", signal name)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            os.chdir(workdir)
            for name in conditions:
                CONDITIONS[name]()
            try:
                action()
                result = ("ok",)
            except Exception as e:  # noqa: BLE001 - any exception is compared
                result = ("raised", type(e).__name__, getattr(e, "errno", None), getattr(e, "filename", None), str(e))
            os.write(write_end, pickle.dumps(result))
            status = 0
        except BaseException:  # noqa: BLE001 - reported by the parent
            traceback.print_exc()
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return ("killed", signal.Signals(os.WTERMSIG(status)).name)
    assert os.WEXITSTATUS(status) == 0, "the child could not run the save"
    return pickle.loads(data)


def content(path):
    data = pathlib.Path(path).read_bytes()
    if data.startswith(b"\x1f\x8b"):  # gzip headers hold the time of writing
        with contextlib.suppress(OSError, EOFError):
            return gzip.decompress(data)
    return data


def snapshot(root):
    """Every name under `root` with what can be seen of it, files' data decompressed."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            owner = (stat.filemode(st.st_mode), st.st_uid, st.st_gid)
            if stat.S_ISLNK(st.st_mode):
                seen[os.path.relpath(path, root)] = ("symlink", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                seen[os.path.relpath(path, root)] = ("directory", *owner)
            else:
                xattrs = {n: os.getxattr(path, n) for n in os.listxattr(path)}
                seen[os.path.relpath(path, root)] = ("file", content(path), *owner, st.st_nlink, xattrs)
    return seen


def identity(path):
    with contextlib.suppress(FileNotFoundError, NotADirectoryError):
        st = os.stat(path)
        return st.st_dev, st.st_ino
    return None


def mkdir(path, mode=0o755, owner=NOBODY):
    os.mkdir(path)
    os.chown(path, owner, owner)
    os.chmod(path, mode)


def put(path, mode=0o644, owner=NOBODY, group=NOBODY):
    pathlib.Path(path).write_bytes(OLD)
    os.chown(path, owner, group)
    os.chmod(path, mode)


# Setups: each makes the case's directory `d`, in which the save goes to `name`.

def new_file(d, name):
    mkdir(d)


def own_file(d, name, mode=0o644):
    mkdir(d)
    put(os.path.join(d, name), mode)


def own_private_file(d, name):
    own_file(d, name, 0o600)


def read_only_target(d, name):
    own_file(d, name, 0o444)


def read_only_directory(d, name):
    own_file(d, name)
    os.chmod(d, 0o555)


def new_file_in_read_only_directory(d, name):
    mkdir(d, 0o555)


def sticky_directory(d, name):
    mkdir(d, 0o1777, owner=0)
    put(os.path.join(d, name), 0o666, OTHER, OTHER)


def foreign_group(d, name):
    mkdir(d)
    put(os.path.join(d, name), 0o664, NOBODY, 0)


def hard_linked(d, name):
    own_file(d, name)
    os.link(os.path.join(d, name), os.path.join(d, "second name"))


def symlinked(d, name):
    mkdir(d)
    put(os.path.join(d, "real"))
    os.symlink("real", os.path.join(d, name))


def symlink_into_read_only_directory(d, name):
    mkdir(d)
    mkdir(os.path.join(d, "ro"))
    put(os.path.join(d, "ro", "real"))
    os.chmod(os.path.join(d, "ro"), 0o555)
    os.symlink("ro/real", os.path.join(d, name))


def dangling_symlink(d, name):
    mkdir(d)
    os.symlink("real", os.path.join(d, name))


def extended_attribute(d, name):
    own_file(d, name)
    try:
        os.setxattr(os.path.join(d, name), "user.origin", b"kept")
    except OSError as e:
        pytest.skip(f"no user extended attributes here: {e}")


def directory_at_path(d, name):
    mkdir(d)
    mkdir(os.path.join(d, name))


def file_for_directory(d, name):
    mkdir(d)
    put(os.path.join(d, "file"))


# id, setup, target without suffix, conditions, whether the target's file ends up a new one
# (None: there was none)
CASES = [
    ("new file", new_file, "g", (), None),
    ("own file", own_file, "g", (), True),
    ("own file of mode 0600", own_private_file, "g", (), True),
    ("read-only target", read_only_target, "g", (), False),
    ("read-only directory", read_only_directory, "g", (), False),
    ("new file in read-only directory", new_file_in_read_only_directory, "g", (), None),
    ("another user's file in a sticky directory", sticky_directory, "g", (), False),
    ("file of a group the user is not in", foreign_group, "g", (), False),
    ("hard-linked target", hard_linked, "g", (), False),
    ("symlinked target", symlinked, "g", (), True),
    ("symlink into a read-only directory", symlink_into_read_only_directory, "g", (), False),
    ("dangling symlink", dangling_symlink, "g", (), None),
    ("extended attribute", extended_attribute, "g", (), False),
    ("missing directory", new_file, "nodir/x", (), None),
    ("directory at the path", directory_at_path, "g", (), False),
    ("file where a directory should be", file_for_directory, "file/x", (), None),
    ("write fails", own_file, "g", ("file size limit",), False),
    ("write fails on a new file", new_file, "g", ("file size limit",), None),
    ("killed", own_file, "g", ("killed mid-write",), False),
    ("killed on a new file", new_file, "g", ("killed mid-write",), None),
    ("killed through a symlink", symlinked, "g", ("killed mid-write",), False),
    ("own file, named temporary", own_file, "g", ("no unnamed files",), True),
    ("read-only directory, named temporary", read_only_directory, "g", ("no unnamed files",), False),
    ("write fails, named temporary", own_file, "g", ("no unnamed files", "file size limit"), False),
    ("rename refused", own_file, "g", ("renames refused",), False),
    ("rename refused, named temporary", own_file, "g", ("renames refused", "no unnamed files"), False),
]


@needs_root
@pytest.mark.parametrize("zipped", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("setup, stem, conditions, replaced", [pytest.param(*c[1:], id=c[0]) for c in CASES])
def test_save_as_unprivileged_user(scratch, document, setup, stem, conditions, replaced, zipped):
    if {"no unnamed files", "renames refused"}.intersection(conditions) and platform.machine() not in SYSCALLS:
        pytest.skip("no system call filter for this architecture here")
    graph, text = document
    target = stem + (".graphmlz" if zipped else ".graphml")
    direct, ours = os.path.join(scratch, "direct"), os.path.join(scratch, "ours")
    setup(direct, target)
    setup(ours, target)
    before, old = snapshot(ours), identity(os.path.join(ours, target))

    expected = as_nobody(direct, conditions, lambda: direct_save(text, target, zipped))
    got = as_nobody(ours, conditions, lambda: save_to_file(graph, target, zipped))
    assert got == expected
    if FAULTS.intersection(conditions):
        assert snapshot(ours) == before
    else:
        assert snapshot(ours) == snapshot(direct)
    if replaced is not None:
        assert (identity(os.path.join(ours, target)) != old) == replaced
