"""How save_to_file puts its document in place.

A save replaces the target through a temporary file only where that is indistinguishable from
writing the file itself, apart from surviving a failure: then a failed or killed save leaves the
old bytes and nothing else. Everywhere else it writes in place, as opening the path for writing
does, with the same exceptions and the same file.
"""

import contextlib
import errno
import os
import resource
import signal
import stat

import pytest

from tarnis.kestrum import DiGraph, DiNode, save_to_file

from graphml_reference import reference_save


def graph_of(nodes):
    graph = DiGraph()
    for name, attrs in nodes:
        graph.add_node(DiNode(name, attrs))
    return graph


SMALL = [("a", {"color": "red", "n": 1}), ("b", {"w": 2.5, "flag": True})]


@pytest.fixture
def large():
    # Random texts, so the document stays large when compressed.
    return graph_of([(f"n{i}", {"blob": os.urandom(24).hex()}) for i in range(2000)])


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
        save_to_file(graph_of(SMALL), str(target), enable_zip)
    assert info.value.errno == errno.EIO
    assert target.read_bytes() == b"original"
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755])
@pytest.mark.parametrize("name, enable_zip", [("g.graphml", False), ("g.graphmlz", True)])
def test_replaced_file_keeps_its_mode(tmp_path, mode, name, enable_zip):
    target = tmp_path / name
    target.write_bytes(b"original")
    target.chmod(mode)
    save_to_file(graph_of(SMALL), str(target), enable_zip)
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
    save_to_file(graph_of(SMALL), str(link))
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
