"""The tray under Wine: the .exe's `tray` inside Wine's virtual desktop on a private X server
(Xvfb) puts its icon into the taskbar; a second one in the same session ends with 3."""
import os
import shutil
import struct
import subprocess
import tempfile
import time

import pytest

EXE = os.environ.get("ORVIK_EXE") or os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                  "build", "windows", "orvik-agent.exe")

pytestmark = pytest.mark.skipif(not os.path.isfile(EXE) or not shutil.which("Xvfb") or not shutil.which("xwd"),
                                reason="Windows build, Xvfb or xwd missing")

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


@pytest.fixture
def desktop():
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    display = ":" + xvfb.stdout.readline().decode().strip()
    prefix = tempfile.mkdtemp(prefix="orv-tray-wine.")
    env = dict(os.environ, DISPLAY=display, WINEPREFIX=prefix, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d")
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-p"], env=env, timeout=60, **quiet)
    started = []
    try:
        subprocess.run(["wineboot", "--init"], env=env, timeout=120, **quiet)

        def start(*args):
            p = subprocess.Popen(["wine", "explorer", f"/desktop=orv,{DESKTOP_W}x{DESKTOP_H}", EXE] + list(args),
                                 env=env, **quiet)
            started.append(p)
            return p
        yield env, start
    finally:
        subprocess.run(["wineserver", "-k"], env=env, timeout=60, **quiet)
        for p in started:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        xvfb.terminate()
        xvfb.wait(timeout=10)
        shutil.rmtree(prefix, ignore_errors=True)


def run_exe(env, args):
    p = subprocess.run(["wine", EXE] + args, env=env, capture_output=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


def test_tray_icon_in_the_taskbar(desktop):
    env, start = desktop
    before = area(screenshot(env), TRAY_AREA)
    start("tray")
    # The service is not installed in this prefix: the tray shows the system's warning icon,
    # a yellow and orange triangle, at the right end of the taskbar.
    deadline = time.monotonic() + 60
    warm = []
    while time.monotonic() < deadline:
        pixels = area(screenshot(env), TRAY_AREA)
        warm = [p for p in pixels if p[0] > 180 and p[1] > 90 and p[2] < 90]
        if len(warm) > 20:
            break
        time.sleep(0.5)
    assert len(warm) > 20, "no icon in the notification area"
    assert not [p for p in before if p[0] > 180 and p[1] > 90 and p[2] < 90]

    # The running tray holds the session's mutex: a second one ends at once with 3.
    assert run_exe(env, ["tray"])[0] == 3
    assert run_exe(env, ["tray", "x"]) == (2, b"", b"usage: orvik-agent tray\n")
