#!/usr/bin/env python3
"""Starts the program the way a user gets it and checks that it serves its page.

  package_test.py deb <build dir> <cpack>
      Builds the Debian package from the build folder with CPack, unpacks it
      into an empty folder tree with dpkg -x and starts usr/bin/vintrel from
      there. Its data must go to the per-user data folder, its assets come
      from usr/share/vintrel. Exits 77 (skipped) when dpkg-deb is missing.

  package_test.py alone <vintrel executable> <resource dir>...
      Copies the executable alone into an empty folder and starts it without
      VINTREL_RESOURCE_DIR: it must serve the whole page from the copies built
      into it, byte for byte the files of the first given resource folder that
      exists (source maps are not built in). Where the system allows a private
      mount namespace, the static/ folders of all given folders are hidden
      behind empty ones for the run, so the page cannot come from there. Then
      a resources/ folder beside the executable must win over the built-in
      copies.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


class Program:
    """The executable started with RUN_MAIN=1 and no resource setting."""

    def __init__(self, exe, env_extra, wrapper=()):
        env = {k: v for k, v in os.environ.items() if k != "VINTREL_RESOURCE_DIR"}
        env.update(env_extra)
        env["RUN_MAIN"] = "1"
        self.proc = subprocess.Popen(list(wrapper) + [exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, encoding="utf-8", errors="replace")
        self.lines = []
        self.port = None
        deadline = time.time() + 30
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line.rstrip("\n"))
            m = re.search(r"starting at http://127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                self.wait_listening()
                return
        self.proc.kill()
        fail("no banner; output:\n" + "\n".join(self.lines) + (self.proc.stdout.read() or ""))

    def wait_listening(self):
        # The banner is printed just before the server starts listening.
        deadline = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                return
            except OSError:
                if time.time() > deadline or self.proc.poll() is not None:
                    self.kill()
                    fail("nothing listens on port %d after the banner" % self.port)
                time.sleep(0.05)

    def get(self, path):
        url = "http://127.0.0.1:%d%s" % (self.port, path)
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status, answer.headers.get("Content-Type", ""), answer.read()

    def shutdown(self):
        request = urllib.request.Request("http://127.0.0.1:%d/api/shutdown" % self.port, method="POST", data=b"")
        with urllib.request.urlopen(request, timeout=10) as answer:
            if answer.status != 200:
                fail("shutdown answered %d" % answer.status)
        try:
            status = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("did not end after the shutdown route")
        if status != 0:
            fail("ended with status %d" % status)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()


def check_page(program, assets):
    """The page renders and every asset file is served with the bytes given."""
    status, ctype, body = program.get("/")
    if status != 200 or "text/html" not in ctype or b"</html>" not in body.lower():
        fail("GET / gave %d %s" % (status, ctype))
    for rel, expected in sorted(assets.items()):
        status, _, body = program.get("/static/" + rel)
        if status != 200 or body != expected:
            fail("GET /static/%s gave %d and %d bytes, expected %d bytes" % (rel, status, len(body), len(expected)))


def files_below(folder):
    out = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


def test_deb(build_dir, cpack):
    if not shutil.which("dpkg-deb") or not shutil.which("dpkg-shlibdeps"):
        print("skipped: needs dpkg-deb and dpkg-shlibdeps")
        return SKIP
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([cpack, "-G", "DEB", "-B", os.path.join(tmp, "pkg")], cwd=build_dir, check=True,
                       stdout=subprocess.DEVNULL)
        debs = [f for f in os.listdir(os.path.join(tmp, "pkg")) if re.fullmatch(r"vintrel_[0-9.]+_amd64\.deb", f)]
        if len(debs) != 1:
            fail("cpack made %s" % os.listdir(os.path.join(tmp, "pkg")))
        deb = os.path.join(tmp, "pkg", debs[0])

        depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], check=True, capture_output=True,
                                 text=True).stdout
        for needed in ("libc6", "python3-venv"):
            if needed not in depends:
                fail("Depends lacks %s: %s" % (needed, depends))

        root = os.path.join(tmp, "root")
        subprocess.run(["dpkg", "-x", deb, root], check=True)
        exe = os.path.join(root, "usr", "bin", "vintrel")
        share = os.path.join(root, "usr", "share", "vintrel")
        # The licences of the code the package carries: linked libraries and
        # the npm packages bundled into the page.
        with open(os.path.join(root, "usr", "share", "doc", "vintrel", "THIRD-PARTY-NOTICES.txt"),
                  encoding="utf-8") as f:
            notices = f.read()
        for named in ("yaml-cpp", "libgit2", "Boost Software License", "@codemirror/view", "@xterm/xterm"):
            if named not in notices:
                fail("THIRD-PARTY-NOTICES.txt does not name %s" % named)
        data = os.path.join(tmp, "data")
        program = Program(exe, {"XDG_DATA_HOME": data, "HOME": os.path.join(tmp, "home")})
        try:
            check_page(program, files_below(os.path.join(share, "static")))
            status, _, body = program.get("/readme")
            with open(os.path.join(share, "README.md"), "rb") as f:
                if status != 200 or body != f.read():
                    fail("GET /readme did not give the installed README.md")
            program.shutdown()
        finally:
            program.kill()
        for made in ("app.config", "config/providers.yaml", "projects"):
            if not os.path.exists(os.path.join(data, "vintrel", made)):
                fail("no %s in the per-user data folder" % made)
        if os.listdir(os.path.dirname(exe)) != ["vintrel"]:
            fail("files written beside the installed executable: %s" % os.listdir(os.path.dirname(exe)))
    print("ok: %s installs and serves its page; data in the per-user folder" % debs[0])
    return 0


def hiding_wrapper(folders):
    """A command prefix that runs the program with each of `folders` covered by
    an empty tmpfs in a mount namespace of its own, or () when the system
    refuses."""
    script = 'while [ "$1" != -- ]; do mount -t tmpfs none "$1" || exit 1; shift; done; shift; exec "$@"'
    wrapper = ("unshare", "--mount", "sh", "-c", script, "sh") + tuple(folders) + ("--",)
    try:
        probe = subprocess.run(list(wrapper) + ["true"], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return ()
    return wrapper if probe.returncode == 0 else ()


def test_alone(built_exe, resource_dirs):
    existing = [d for d in resource_dirs if os.path.isdir(os.path.join(d, "static"))]
    if not existing:
        fail("none of %s holds a static folder" % resource_dirs)
    web_dir = existing[0]
    assets = {k: v for k, v in files_below(os.path.join(web_dir, "static")).items() if not k.endswith(".map")}
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "vintrel")
        shutil.copy2(built_exe, exe)
        wrapper = hiding_wrapper([os.path.join(d, "static") for d in existing])
        if not wrapper:
            print("note: no mount namespace here; the source tree stays visible")
        program = Program(exe, {}, wrapper)
        try:
            check_page(program, assets)
            status, _, body = program.get("/readme")
            if status != 200 or b"README.md not found" not in body:
                fail("GET /readme without README.md beside the executable gave %d %r" % (status, body[:80]))
            program.shutdown()
        finally:
            program.kill()
        if sorted(os.listdir(tmp)) != ["app.config", "config", "projects", "vintrel"]:
            fail("unexpected files beside the executable: %s" % sorted(os.listdir(tmp)))

        # A resource folder beside the executable wins over the built-in copies.
        shutil.copytree(web_dir, os.path.join(tmp, "resources"))
        changed = b"// served from the resources folder\n"
        with open(os.path.join(tmp, "resources", "static", "main.js"), "wb") as f:
            f.write(changed)
        program = Program(exe, {}, wrapper)
        try:
            check_page(program, dict(assets, **{"main.js": changed}))
            program.shutdown()
        finally:
            program.kill()
    print("ok: the executable alone serves %d assets and the page; a resources folder wins" % len(assets))
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "alone":
        sys.exit(test_alone(sys.argv[2], sys.argv[3:]))
    if len(sys.argv) == 4 and sys.argv[1] == "deb":
        sys.exit(test_deb(sys.argv[2], sys.argv[3]))
    print(__doc__)
    sys.exit(2)
