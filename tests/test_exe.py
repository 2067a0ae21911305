"""The Windows program file: one static .exe that needs nothing but system DLLs."""
import os
import re
import subprocess

import pytest

EXE = os.environ.get("ORVIK_EXE", "")
SYSTEM_DLLS = {
    "kernel32.dll", "advapi32.dll", "ws2_32.dll", "user32.dll", "shell32.dll", "iphlpapi.dll",
    "wtsapi32.dll", "userenv.dll", "ole32.dll", "oleaut32.dll", "ntdll.dll", "msvcrt.dll",
    "gdi32.dll", "bcrypt.dll", "crypt32.dll", "secur32.dll", "shlwapi.dll", "version.dll",
    "comctl32.dll", "rpcrt4.dll", "powrprof.dll", "setupapi.dll", "netapi32.dll",
}

pytestmark = pytest.mark.skipif(not os.path.isfile(EXE), reason="Windows build missing")


def imported_dlls(path):
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], check=True,
                         capture_output=True, text=True).stdout
    return {m.lower() for m in re.findall(r"DLL Name: (\S+)", out)}


def test_imports_only_system_dlls():
    dlls = imported_dlls(EXE)
    assert "kernel32.dll" in dlls
    foreign = {d for d in dlls if d not in SYSTEM_DLLS and not d.startswith("api-ms-win-")}
    assert not foreign, f"non-system DLLs imported: {sorted(foreign)}"


def test_size_within_three_and_a_half_megabytes():
    # libgcrypt 1.11 (ML-KEM, sntrup761) brought 340 KB: its static archive
    # goes in nearly whole, as its algorithm tables name every cipher.
    assert os.path.getsize(EXE) <= 3.5 * 1024 * 1024
