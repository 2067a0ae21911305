"""The Windows Installer package under Wine's msiexec: a bad key leaves
nothing behind, a silent install with KEY and PORT runs the service that an
OpenSSH client logs in to, the uninstall entry, the agent's own uninstall
refusing, an upgrade to the next version (over what an update left) keeping
the host key and the port, a downgrade refused, and the removal."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import ROOT, free_port, make_key
from test_install import Prefix, query

WINBUILD = os.path.dirname(os.environ.get("ORVIK_EXE", os.path.join(ROOT, "build", "windows",
                                                                     "orvik-agent.exe")))
MSI = os.path.join(WINBUILD, "orvik-agent-0.1.13-x64.msi")
BUILD_MSI = os.path.join(ROOT, "packaging", "msi", "build.sh")
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
PROGRAM = r"C:\Program Files\orvik-agent\orvik-agent.exe"

pytestmark = pytest.mark.skipif(not os.path.isfile(MSI), reason="package not built")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    p = Prefix(tmp_path_factory.mktemp("msi") / "wineprefix")
    try:
        yield p
    finally:
        p.close()
        shutil.rmtree(p.path, ignore_errors=True)


def next_package(tmp_path):
    """The same files packaged as the next version."""
    out = tmp_path / "orvik-agent-0.1.14-x64.msi"
    subprocess.run(["bash", BUILD_MSI, "0.1.14", os.path.join(WINBUILD, "orvik-agent.exe"),
                    os.path.join(WINBUILD, "orvik-msi.dll"), "https://orvik.example/agent", str(out)],
                   check=True, capture_output=True)
    return str(out)


def msiexec(prefix, tmp_path, *args):
    """(exit status, the installer log)."""
    log = tmp_path / f"msi{len(os.listdir(tmp_path))}.log"
    r = prefix.run(["msiexec"] + list(args) + ["/qn", "/l*v", "Z:" + str(log).replace("/", "\\")],
                   timeout=300)
    with open(log, errors="replace") as f:
        return r.returncode, f.read()


def ours(log):
    """The agent's lines in an installer log."""
    return [l for l in log.splitlines() if l.startswith("orvik-agent: ") or l.startswith("  SHA256:")]


def products(prefix):
    """DisplayName and DisplayVersion of each uninstall entry."""
    r = prefix.run(["reg", "query", UNINSTALL_KEY, "/s"])
    entries, cur = [], None
    for line in r.stdout.splitlines():
        if line.startswith("HKEY_"):
            cur = {}
            entries.append(cur)
        elif cur is not None and "REG_" in line:
            parts = line.strip().split(None, 2)
            if len(parts) == 3:
                cur[parts[0]] = parts[2]
    return [(e.get("DisplayName"), e.get("DisplayVersion")) for e in entries if e.get("DisplayName")]


def service_state(prefix):
    r = prefix.run(["sc", "query", "orvik-agent"])
    for line in r.stdout.splitlines():
        if "STATE" in line:
            return int(line.split(":")[1].split()[0])
    return None


def test_package_install_upgrade_remove(prefix, tmp_path):
    key = make_key(tmp_path, name="node")
    with open(key + ".pub") as f:
        pub = f.read().strip()
    nextmsi = next_package(tmp_path)
    port = free_port()
    data = prefix.drive_c("ProgramData", "orvik-agent")
    progdir = prefix.drive_c("Program Files", "orvik-agent")
    ours_before = [p for p in products(prefix) if p[0] == "Orvik-Agent (Kelmar)"]
    assert ours_before == []

    # A missing or broken key: the install fails with install's text and
    # leaves nothing behind.
    for props, err in (([f"PORT={port}"], "orvik-agent: ERROR: --key is missing (public key of the node)"),
                       (["KEY=ssh-ed25519 AAAA node", f"PORT={port}"], "orvik-agent: ERROR: --key: line 1: ")):
        rc, log = msiexec(prefix, tmp_path, "/i", MSI, *props)
        assert rc != 0
        errors = [l for l in ours(log) if l.startswith("orvik-agent: ERROR: ")]
        assert len(errors) == 1 and errors[0].startswith(err), ours(log)
        assert not os.path.exists(progdir) and not os.path.exists(data)
        assert service_state(prefix) is None
        assert [p for p in products(prefix) if p[0] == "Orvik-Agent (Kelmar)"] == []

    # Silent install with a key and a port.
    rc, log = msiexec(prefix, tmp_path, "/i", MSI, f"KEY={pub}", f"PORT={port}")
    said = ours(log)
    assert rc == 0, said
    assert said[0] == r"orvik-agent: key added to C:\ProgramData\orvik-agent\keys", said
    assert said[1] == "orvik-agent: program installed: " + PROGRAM
    assert f'orvik-agent: firewall rule "Orvik-Agent": {port}/tcp allowed for orvik-agent.exe' in said
    assert said[-3:-1] == [
        f"orvik-agent: service orvik-agent set up, Windows Installer starts it (port {port}/tcp)",
        "orvik-agent: host key fingerprint (compare it in Kelmar):"]
    fp = said[-1].strip()
    assert service_state(prefix) == 4
    v = prefix.service_values()
    assert v["ImagePath"] == f'"{PROGRAM}" run --port {port}'
    assert (v["Start"], v["ObjectName"], v["DisplayName"]) == ("0x2", "LocalSystem",
                                                               "Orvik-Agent (Kelmar)")
    assert v["Description"].startswith("Answers Kelmar monitoring queries over SSH (port 6465/tcp) - ")
    info = query(port, key, "info")
    assert info.returncode == 0, info.stderr
    assert json.loads(info.stdout)["agent"] == "orvik-agent"
    assert ("Orvik-Agent (Kelmar)", "0.1.13") in products(prefix)

    # The agent's own uninstall leaves a package-installed agent to msiexec.
    r = prefix.run([PROGRAM, "uninstall"])
    assert r.returncode == 1
    assert r.stderr.startswith("orvik-agent: ERROR: installed by the Windows Installer package {")
    assert "remove it with msiexec /x {" in r.stderr, r.stderr
    assert service_state(prefix) == 4

    # What a node's update leaves: another program file in place, the
    # previous one beside it as .old. The package's upgrade and removal
    # still take over.
    program = os.path.join(progdir, "orvik-agent.exe")
    os.rename(program, program + ".old")
    with open(program + ".old", "rb") as f, open(program, "wb") as g:
        g.write(f.read() + b"updated")

    # Upgrade without KEY and PORT: the keys, host key and port stay.
    rc, log = msiexec(prefix, tmp_path, "/i", nextmsi)
    said = ours(log)
    assert rc == 0, said
    assert r"orvik-agent: no key given: the keys in C:\ProgramData\orvik-agent\keys stay" in said
    assert f"orvik-agent: kept port {port} of the installed service (--port changes it)" in said
    assert said[-1].strip() == fp
    assert service_state(prefix) == 4
    assert prefix.service_values()["ImagePath"] == f'"{PROGRAM}" run --port {port}'
    assert query(port, key, "info").returncode == 0
    with open(program, "rb") as f, open(os.path.join(WINBUILD, "orvik-agent.exe"), "rb") as g:
        assert f.read() == g.read()
    mine = [p for p in products(prefix) if p[0] == "Orvik-Agent (Kelmar)"]
    assert mine == [("Orvik-Agent (Kelmar)", "0.1.14")]

    # An older package is refused, with its reason in the log.
    rc, log = msiexec(prefix, tmp_path, "/i", MSI, f"KEY={pub}")
    assert rc != 0
    assert "orvik-agent: ERROR: a newer version of orvik-agent is installed: a package does not " \
           "downgrade it" in log
    assert service_state(prefix) == 4

    # Removal: service, program directory, firewall rule and the agent's
    # files go; the administrator's scripts stay, as uninstall says.
    scripts = os.path.join(data, "local.d", "60")
    os.makedirs(scripts)
    with open(os.path.join(scripts, "check.bat"), "w") as f:
        f.write("@echo 0 x - ok\r\n")
    rc, log = msiexec(prefix, tmp_path, "/x", nextmsi)
    assert rc == 0, log[-2000:]
    assert ours(log) == [
        r"orvik-agent: kept C:\ProgramData\orvik-agent\local.d (contains your own scripts) - "
        "remove it yourself if no longer needed",
        "orvik-agent: removed"]
    assert service_state(prefix) is None
    assert not os.path.exists(progdir), os.listdir(progdir)
    assert os.listdir(data) == ["local.d"]
    assert [p for p in products(prefix) if p[0] == "Orvik-Agent (Kelmar)"] == []
