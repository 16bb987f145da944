#!/usr/bin/env python3
"""Installs the build into a temporary prefix with `make install`, and uses it as a user
would: the files in place, the desktop entry valid, the program started from the entry and
from the command line on one data folder, its window of the entry's class; then uninstalls."""
import argparse
import http.client
import json
import os
import re
import select
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

IDENTIFIER = "com.halvicor.quorlen"
DESCRIPTION = "Local-first text-to-speech and speech-to-text desktop workspace"
ICONS = {"32x32": 32, "128x128": 128, "128x128@2": 256}
ADDRESS = re.compile(r"^Quorlen: http://127\.0\.0\.1:(\d+)(/\?launch=[0-9a-f]{32})\n$")
ARGS = None


def desktop_entry(path):
    """The keys of the entry's [Desktop Entry] group."""
    keys = {}
    group = None
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("["):
            group = line
        elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            keys[key] = value
    return keys


def exec_arguments(value):
    """Exec's arguments as the desktop entry format reads them: the value's own escapes
    first, then quoted arguments with their backslash escapes."""
    value = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(
        m.group(1), m.group(1)), value)
    arguments, i = [], 0
    while i < len(value):
        if value[i] == " ":
            i += 1
            continue
        if value[i] == '"':
            i += 1
            argument = ""
            while value[i] != '"':
                if value[i] == "\\":
                    i += 1
                argument += value[i]
                i += 1
            i += 1
        else:
            end = value.find(" ", i)
            end = len(value) if end < 0 else end
            argument, i = value[i:end], end
        arguments.append(argument.replace("%%", "%"))
    return arguments


def png_size(path):
    data = path.read_bytes()[:24]
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", path
    return struct.unpack(">II", data[16:24])


def files_under(root):
    return {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink()}


def build_state(build):
    """What a configure, a build or an install would write in the build folder: its own
    files, those of CMakeFiles/ and of packaging/, each with its inode, size and time."""
    state = {}
    for path in [*build.iterdir(), *(build / "CMakeFiles").iterdir(),
                 *(build / "packaging").rglob("*")]:
        info = path.lstat()
        # A folder's time changes with what tests running beside this one write there.
        if stat.S_ISDIR(info.st_mode):
            continue
        state[str(path.relative_to(build))] = (info.st_ino, info.st_size, info.st_mtime_ns,
                                               info.st_uid)
    return state


def sections(path):
    """The names of an ELF file's sections."""
    listed = subprocess.run(["readelf", "-S", "-W", str(path)], capture_output=True, text=True,
                            check=True).stdout
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", listed, re.M))


class Program:
    """A started program whose first line of standard output is awaited."""

    def __init__(self, argv, env, cwd):
        self.process = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)

    def first_line(self, timeout=60):
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 1)
            if ready:
                byte = os.read(self.process.stdout.fileno(), 1)
                if not byte:
                    break
                line += byte
        return line.decode()

    def wait(self, timeout=60):
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, out.decode(), err.decode()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.wait()


def enter(port, launch):
    """Enters the program as its page does: the launch's redirect, whatever path it leads
    to, then the key from the bridge script under it. Answers the session path, the cookie
    and the key."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("GET", launch)
    answer = connection.getresponse()
    answer.read()
    assert answer.status == 303, answer.status
    session = answer.getheader("Location")
    cookie = answer.getheader("Set-Cookie").split(";")[0]
    connection.request("GET", session + "__quorlen__/bridge.js",
                       headers={"Cookie": cookie, "Sec-Fetch-Site": "same-origin"})
    answer = connection.getresponse()
    script = answer.read().decode()
    assert answer.status == 200, answer.status
    key = re.search(r'"key":"([^"]+)"', script).group(1)
    return connection, session, cookie, key


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quorlen-install-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        # A blank and a dollar sign, both of which the entry's Exec must quote.
        self.prefix = self.tmp / "my prefix $HOME"
        for folder in ("data", "home", "cli", "bin"):
            (self.tmp / folder).mkdir()
        self.env = {"XDG_DATA_HOME": str(self.tmp / "data"), "HOME": str(self.tmp / "home"),
                    "PATH": "/usr/bin:/bin"}
        self.program_dir = self.prefix / "lib/quorlen"
        self.entry_path = self.prefix / "share/applications" / (IDENTIFIER + ".desktop")

    def make(self, target, build, prefix):
        # PREFIX on make's command line, as a user gives it: make must carry its `$`.
        return subprocess.run(["make", "--no-print-directory", "-C", ARGS.source, target,
                               f"BUILD_DIR={build}", f"PREFIX={prefix}"], capture_output=True,
                              text=True, env=dict(os.environ, MAKEFLAGS=""))

    def test_install_of_a_tree_not_built_says_to_build_that_tree_and_stops(self):
        empty = self.tmp / "not built"
        empty.mkdir()
        installed = self.make("install", empty, self.prefix)
        self.assertNotEqual(installed.returncode, 0)
        self.assertEqual(list(empty.iterdir()), [])
        self.assertFalse(self.prefix.exists())
        # The commands it names, as a shell reads them, are for that folder, and the build
        # builds it and nothing more.
        said = re.fullmatch(r"Quorlen is not built in .*: run `(make build [^`]*)` first, as "
                            r"yourself \(without sudo\), then `(make install [^`]*)` again\.",
                            installed.stderr.splitlines()[0])
        self.assertIsNotNone(said, installed.stderr)
        build, install = (shlex.split(command) for command in said.groups())
        self.assertEqual(build, ["make", "build", f"BUILD_DIR={empty}"])
        self.assertEqual(install, ["make", "install", f"BUILD_DIR={empty}"])
        planned = subprocess.run(["make", "-n", "--no-print-directory", "-C", ARGS.source,
                                  *build[1:]], capture_output=True, text=True,
                                 env=dict(os.environ, MAKEFLAGS=""))
        self.assertEqual(planned.returncode, 0, planned.stderr)
        builds = [shlex.split(line) for line in planned.stdout.splitlines()
                  if line.startswith("cmake --build")]
        self.assertEqual([b[:3] + b[-2:] for b in builds],
                         [["cmake", "--build", str(empty), "--target", "quorlen-runtime"]])
        self.assertEqual(list(empty.iterdir()), [])

    def test_uninstall_with_nothing_installed_says_so_in_one_line(self):
        removed = self.make("uninstall", self.tmp / "not built", self.prefix)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertEqual(removed.stdout, "")
        self.assertEqual(removed.stderr,
                         f"Nothing of Quorlen is installed in {self.prefix}: it has no "
                         "lib/quorlen/install-manifest.txt, so nothing was removed.\n")
        self.assertFalse(self.prefix.exists())

    def test_install_runs_from_menu_and_command_line_and_uninstalls(self):
        # `make install` copies what is built and writes nothing in the build folder, which
        # may be another user's.
        build = Path(ARGS.build)
        before = build_state(build)
        installed = self.make("install", build, self.prefix)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertEqual(build_state(build), before)

        # Every file in place, and nothing else.
        program_files = ["quorlen", "say", "afconvert", "quorlen-speakers.so"]
        expected = {"bin/quorlen", "lib/quorlen/install-manifest.txt",
                    "share/applications/" + IDENTIFIER + ".desktop"}
        expected |= {"lib/quorlen/" + name for name in program_files}
        expected |= {f"share/icons/hicolor/{folder}/apps/{IDENTIFIER}.png" for folder in ICONS}
        resources = Path(ARGS.build) / "resources"
        if resources.is_dir():
            expected |= {"lib/quorlen/resources/" + name for name in files_under(resources)}
        self.assertEqual(files_under(self.prefix), expected)
        manifest = (self.program_dir / "install-manifest.txt").read_text().split("\n")
        self.assertEqual(set(filter(None, manifest)), expected)
        for name in ["quorlen", "say", "afconvert"]:
            self.assertTrue(os.access(self.program_dir / name, os.X_OK), name)
        # Programs and module are stripped.
        for name in program_files:
            self.assertEqual(sections(self.program_dir / name) & {".symtab", ".debug_info"},
                             set(), name)
        # The link on PATH leads to the program's own folder, where it finds its tools.
        self.assertTrue((self.prefix / "bin/quorlen").is_symlink())
        self.assertEqual((self.prefix / "bin/quorlen").resolve(),
                         (self.program_dir / "quorlen").resolve())
        for folder, size in ICONS.items():
            icon = self.prefix / f"share/icons/hicolor/{folder}/apps/{IDENTIFIER}.png"
            self.assertEqual(png_size(icon), (size, size), folder)

        # The installed module loads where the program looks for it.
        module = subprocess.run(
            ["/usr/bin/python3", "-c",
             "import ctypes, sys; ctypes.CDLL(sys.argv[1]).quorlen_speaker_stack_entries",
             str(self.program_dir / "quorlen-speakers.so")], capture_output=True, text=True)
        self.assertEqual(module.returncode, 0, module.stderr)

        # The entry is valid and names the installed program and its icon.
        validated = subprocess.run(["desktop-file-validate", str(self.entry_path)],
                                   capture_output=True, text=True)
        # Not even a hint: one main category, so a menu lists it once.
        self.assertEqual((validated.returncode, validated.stdout + validated.stderr), (0, ""))
        entry = desktop_entry(self.entry_path)
        self.assertEqual(entry["Name"], "Quorlen")
        self.assertEqual(entry["Comment"], DESCRIPTION)
        for key in ["Name", "GenericName", "Comment"]:
            for language in ["ms", "zh_CN"]:
                self.assertTrue(entry.get(f"{key}[{language}]"), f"{key}[{language}]")
        self.assertNotEqual(entry["Comment[zh_CN]"], DESCRIPTION)
        self.assertNotEqual(entry["Comment[ms]"], DESCRIPTION)
        self.assertEqual(entry["Icon"], IDENTIFIER)
        self.assertEqual(entry["StartupWMClass"], IDENTIFIER)
        self.assertEqual(entry["Categories"], "AudioVideo;Audio;")
        menu_command = exec_arguments(entry["Exec"])
        self.assertEqual(menu_command, [str(self.prefix / "bin/quorlen")])

        # From the command line: the address line, and a command that runs the speech tool
        # found beside the program.
        cli = Program([str(self.prefix / "bin/quorlen"), "--serve"], self.env, self.tmp / "cli")
        self.addCleanup(lambda: cli.process.poll() is None and cli.stop())
        line = cli.first_line()
        address = ADDRESS.match(line)
        self.assertIsNotNone(address, line)
        connection, session, cookie, key = enter(int(address.group(1)), address.group(2))
        connection.request("POST", session + "__quorlen__/invoke/list_voices",
                           body=json.dumps({"request": {"engineId": ""}}),
                           headers={"Cookie": cookie, "Quorlen-Key": key,
                                    "Content-Type": "application/json"})
        answer = connection.getresponse()
        voices = answer.read().decode()
        self.assertEqual(answer.status, 200, voices)
        self.assertGreater(len(json.loads(voices)), 0)
        connection.close()

        # From the menu, in another folder: the same data folder, so it reaches the running
        # program and prints a new address of it.
        menu = Program(menu_command, self.env, self.tmp / "home")
        code, out, err = menu.wait()
        self.assertEqual(code, 0, err)
        again = ADDRESS.match(out)
        self.assertIsNotNone(again, out)
        self.assertEqual(again.group(1), address.group(1))
        self.assertNotEqual(again.group(2), address.group(2))
        self.assertEqual(cli.stop()[0], 0)

        # With a display, the window is given the class the entry names. The browser stand-in
        # records its arguments and closes at once, which ends the program.
        record = self.tmp / "chromium-arguments"
        chromium = self.tmp / "bin/chromium"
        chromium.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{record}'\nexit 0\n")
        chromium.chmod(0o755)
        window_env = dict(self.env, DISPLAY=":97", PATH=f"{self.tmp / 'bin'}:/usr/bin:/bin")
        code, out, err = Program(menu_command, window_env, self.tmp / "home").wait()
        self.assertEqual(code, 0, err)
        self.assertIn("--class=" + entry["StartupWMClass"], record.read_text().splitlines())

        # The uninstall removes what the install put, and nothing of anyone else's.
        other = self.prefix / "share/applications/other.desktop"
        other.write_text("[Desktop Entry]\n")
        removed = self.make("uninstall", build, self.prefix)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertEqual(files_under(self.prefix), {"share/applications/other.desktop"})
        self.assertFalse(self.program_dir.exists())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
