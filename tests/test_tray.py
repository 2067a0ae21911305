"""The tray under Wine: the .exe's `tray` inside Wine's virtual desktop on a private X server
(Xvfb) puts its icon into the taskbar; a second one in the same session ends with 3; a click
opens its menu, and "Hide icon" ends it with 0; with the agent as the prefix's service it shows
our icon while the service runs and ends when a new agent process takes over."""
import os
import shutil
import struct
import subprocess
import tempfile
import time

import pytest

from conftest import end_wine_prefix, free_port, wait_for_session

EXE = os.environ.get("ORVIK_EXE") or os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                  "build", "windows", "orvik-agent.exe")

pytestmark = pytest.mark.skipif(not os.path.isfile(EXE) or not all(shutil.which(p) for p in ("Xvfb", "xwd", "xdotool")),
                                reason="Windows build, Xvfb, xwd or xdotool missing")

# Wine's virtual desktop sits at the top left of the screen; its taskbar is the desktop's
# bottom 20 rows, the notification area at its right end.
DESKTOP_W, DESKTOP_H = 800, 600
TRAY_AREA = (DESKTOP_W - 60, DESKTOP_H - 20, DESKTOP_W, DESKTOP_H)


def screenshot(env):
    """The screen as a function (x, y) -> (r, g, b), read from xwd's dump of the root window."""
    d = subprocess.run(["xwd", "-root", "-silent"], env=env, capture_output=True, check=True, timeout=30).stdout
    f = struct.unpack(">25I", d[:100])
    header_size, byte_order, bpp, bpl, ncolors = f[0], f[7], f[11], f[12], f[19]
    px = d[header_size + ncolors * 12:]
    order = "little" if byte_order == 0 else "big"

    def get(x, y):
        i = y * bpl + x * (bpp // 8)
        v = int.from_bytes(px[i:i + 4], order)
        return (v >> 16) & 255, (v >> 8) & 255, v & 255
    return get


def area(get, box):
    x0, y0, x1, y1 = box
    return [get(x, y) for y in range(y0, y1) for x in range(x0, x1)]


def open_desktop(persistent):
    """Xvfb, a private prefix whose programs run in one virtual desktop; yields (env, cleanup)."""
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    display = ":" + xvfb.stdout.readline().decode().strip()
    prefix = tempfile.mkdtemp(prefix="orv-tray-wine.")
    env = dict(os.environ, DISPLAY=display, WINEPREFIX=prefix, WINEDEBUG="-all", LANG="C.UTF-8",
               WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d")
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keep = None
    if persistent:
        subprocess.run(["wineserver", "-p"], env=env, timeout=60, **quiet)
    subprocess.run(["wineboot", "--init"], env=env, timeout=120, **quiet)
    if not persistent:
        # The service manager of wineboot's session must be gone before the test's session
        # starts; one ordinary process then keeps that session (and its services) up.
        subprocess.run(["wineserver", "-w"], env=env, timeout=120, **quiet)
        keep = subprocess.Popen(["wine", "cmd.exe", "/k"], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_for_session(prefix, "cmd.exe")
    # Every program of the prefix runs inside one virtual desktop with a taskbar.
    for key, name, value in (("HKCU\\Software\\Wine\\Explorer", "Desktop", "orv"),
                             ("HKCU\\Software\\Wine\\Explorer\\Desktops", "orv",
                              f"{DESKTOP_W}x{DESKTOP_H}")):
        subprocess.run(["wine", "reg", "add", key, "/v", name, "/d", value, "/f"], env=env, timeout=60, **quiet)

    def cleanup():
        end_wine_prefix(prefix, env)
        if keep is not None:
            try:
                keep.wait(timeout=10)
            except subprocess.TimeoutExpired:
                keep.kill()
        xvfb.terminate()
        xvfb.wait(timeout=10)
        shutil.rmtree(prefix, ignore_errors=True)
    return env, cleanup


@pytest.fixture
def desktop():
    env, cleanup = open_desktop(persistent=True)
    started = []
    try:
        def start(*args):
            p = subprocess.Popen(["wine", EXE] + list(args), env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            started.append(p)
            return p
        yield env, start
    finally:
        cleanup()
        for p in started:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


@pytest.fixture
def service_desktop():
    env, cleanup = open_desktop(persistent=False)
    try:
        yield env
    finally:
        cleanup()


def run_exe(env, args):
    # Output into files, not pipes: a process of the prefix that inherits them (the desktop's
    # explorer) must not keep the call from returning.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        rc = subprocess.run(["wine", EXE] + args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                            timeout=60).returncode
        out.seek(0)
        err.seek(0)
        return rc, out.read(), err.read()


def warm_pixels(get, box):
    """The warning icon's yellow and orange."""
    x0, y0, x1, y1 = box
    return [(x, y) for y in range(y0, y1) for x in range(x0, x1)
            if (lambda p: p[0] > 180 and p[1] > 90 and p[2] < 90)(get(x, y))]


def test_tray_icon_menu_and_hide(desktop):
    env, start = desktop
    assert not warm_pixels(screenshot(env), TRAY_AREA)
    tray = start("tray")
    # The service is not installed in this prefix: the tray shows the system's warning icon
    # at the right end of the taskbar.
    deadline = time.monotonic() + 60
    warm = []
    while time.monotonic() < deadline:
        warm = warm_pixels(screenshot(env), TRAY_AREA)
        if len(warm) > 20:
            break
        time.sleep(0.5)
    assert len(warm) > 20, "no icon in the notification area"

    # The running tray holds the session's mutex: a second one ends at once with 3.
    assert run_exe(env, ["tray"])[0] == 3
    assert run_exe(env, ["tray", "x"]) == (2, b"", b"usage: orvik-agent tray\n")

    # A click on the icon opens the menu above it (its light background covers the desktop).
    x = sum(p[0] for p in warm) // len(warm)
    y = sum(p[1] for p in warm) // len(warm)
    menu_box = (DESKTOP_W - 300, DESKTOP_H - 100, DESKTOP_W, DESKTOP_H - 25)
    light = 0
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and light < 2000:
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=env, timeout=30)
        time.sleep(1)
        light = sum(1 for p in area(screenshot(env), menu_box) if min(p) > 200)
    assert light >= 2000, "no menu"
    # Its one enabled entry, the last, is "Hide icon": choosing it ends the tray with 0.
    # The menu opens upwards from the cursor and fits inside the desktop, so that entry's row lies
    # just above the click, some way left of the screen's edge.
    subprocess.run(["xdotool", "mousemove", str(x - 100), str(y - 12), "click", "1"], env=env, timeout=30)
    assert tray.wait(timeout=30) == 0


def teal_pixels(get, box):
    """Our own icon's teal."""
    x0, y0, x1, y1 = box
    return [(x, y) for y in range(y0, y1) for x in range(x0, x1)
            if (lambda p: p[0] < 70 and 100 < p[1] < 160 and 110 < p[2] < 170)(get(x, y))]


def wait_for(cond, what, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = cond()
        if got:
            return got
        time.sleep(0.5)
    raise AssertionError(f"no {what} after {timeout} s")


def test_tray_follows_the_service(service_desktop):
    """With the agent installed as the prefix's service, the tray shows our icon while it runs,
    the warning icon once it stops, and ends (exit 1) when a new agent process takes over."""
    env = service_desktop
    prefix = env["WINEPREFIX"]
    progdir = os.path.join(prefix, "drive_c", "agent")
    os.makedirs(progdir)
    shutil.copy(EXE, os.path.join(progdir, "orvik-agent.exe"))  # the status file lies beside it
    data = os.path.join(prefix, "drive_c", "ProgramData", "orvik-agent")
    os.makedirs(data, mode=0o700)
    with open(os.path.join(data, "keys"), "w") as f:
        f.write("")  # no node may log in; the service runs all the same
    port = free_port()

    def sc(*args):
        return run_exe_path(env, ["sc"] + list(args))[0]

    assert sc("create", "orvik-agent", "binpath=",
              f"C:\\agent\\orvik-agent.exe run --listen 127.0.0.1 --port {port}") == 0

    def start_service():
        end = time.monotonic() + 60
        while (r := run_exe_path(env, ["sc", "start", "orvik-agent"]))[0] != 0:
            logs = {n: open(os.path.join(data, n), errors="replace").read()[-800:]
                    for n in os.listdir(data) if n.endswith(".log")}
            q = run_exe_path(env, ["sc", "query", "orvik-agent"])
            assert time.monotonic() < end, f"service did not start: {r} {q} {logs}"
            time.sleep(0.5)
    start_service()
    wait_for(lambda: os.path.exists(os.path.join(progdir, "status.json")), "status file")
    tray = subprocess.Popen(["wine", "C:\\agent\\orvik-agent.exe", "tray"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        shot = wait_for(lambda: (lambda g: g if len(teal_pixels(g, TRAY_AREA)) > 20 else None)(screenshot(env)),
                        "our icon (service running)", timeout=30)
        assert not warm_pixels(shot, TRAY_AREA)

        assert sc("stop", "orvik-agent") == 0
        wait_for(lambda: len(warm_pixels(screenshot(env), TRAY_AREA)) > 20, "warning icon after the stop",
                 timeout=30)
        assert tray.poll() is None

        # A new agent process: the tray that saw the first one ends with 1.
        start_service()
        assert tray.wait(timeout=60) == 1
    finally:
        if tray.poll() is None:
            tray.kill()
        sc("stop", "orvik-agent")


def run_exe_path(env, args):
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        rc = subprocess.run(["wine"] + args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                            timeout=60).returncode
        out.seek(0)
        err.seek(0)
        return rc, out.read(), err.read()
