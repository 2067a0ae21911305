"""scripts/check.sh on a small tree of its own: a forbidden include and a
misformatted line are found in a clone, and a tree whose files the checks
cannot list (no git metadata, no git at all) fails with the reason."""
import os
import shutil
import subprocess

import pytest

from conftest import ROOT


@pytest.fixture
def tree(tmp_path):
    t = tmp_path / "src"
    (t / "scripts").mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "scripts", "check.sh"), t / "scripts")
    shutil.copy(os.path.join(ROOT, ".clang-format"), t)
    (t / "internal" / "base").mkdir(parents=True)
    # base may include nothing of ours; the blanks are not clang-format's.
    (t / "internal" / "base" / "x.cpp").write_text('#include "internal/ssh/y.h"\nint  f( ) { return 1; }\n')
    (t / "internal" / "base" / "z.cpp").write_text("#include <vector>\n")
    return t


def check(tree, *args, env=None):
    return subprocess.run(["bash", "scripts/check.sh", *args], cwd=tree, capture_output=True, text=True, env=env)


def git(tree, *args):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=tree, check=True,
                   capture_output=True)


def test_offences_found_in_a_clone(tree):
    git(tree, "init", "-q")
    git(tree, "add", ".")
    res = check(tree)
    assert res.returncode == 1
    assert 'layers: internal/base/x.cpp includes "internal/ssh/y.h"' in res.stdout
    assert "internal/base/x.cpp" in res.stdout.split("format:")[1]
    graph = check(tree, "graph")  # the last include read is of no folder of ours
    assert graph.returncode == 0 and "internal/base" in graph.stdout and "-> internal/ssh" in graph.stdout


def test_without_git_metadata_fails_with_the_reason(tree):
    for c in ("layers", "format", "graph"):
        res = check(tree, c)
        assert res.returncode == 1, (c, res.stdout)
        assert f"{c}: cannot list the files to check: " in res.stdout and "not the top of a git clone" in res.stdout
        assert ": ok" not in res.stdout


def test_without_git_fails_with_the_reason(tree, tmp_path):
    git(tree, "init", "-q")
    git(tree, "add", ".")
    # Every program of /usr/bin but git.
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    for name in os.listdir("/usr/bin"):
        if name != "git":
            os.symlink(os.path.join("/usr/bin", name), bin_ / name)
    res = check(tree, env=dict(os.environ, PATH=str(bin_)))
    assert res.returncode == 1
    assert "layers: cannot list the files to check: git is missing" in res.stdout
    assert "format: cannot list the files to check: git is missing" in res.stdout
    assert "not found" not in res.stderr
