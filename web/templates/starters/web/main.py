"""A local web app on Python's own http.server: a page and a small JSON API.

Settings come from config.conf beside this script when it exists, e.g.
    port = 8765
    open_browser = no
"""
import json
import os
import socket
import sys
import threading
import webbrowser
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOST = "127.0.0.1"
notes = []
notes_lock = threading.Lock()


def resource_path(relative):
    """A file beside this script, also inside a PyInstaller one-file build."""
    base = getattr(sys, "_MEIPASS", os.path.dirname(os.path.abspath(__file__)))
    return os.path.join(base, relative)


def app_folder():
    """Where config.conf lives: beside the executable when built, else beside this script."""
    if getattr(sys, "frozen", False):
        return os.path.dirname(sys.executable)
    return os.path.dirname(os.path.abspath(__file__))


def read_config():
    config = {}
    path = os.path.join(app_folder(), "config.conf")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                if "=" in line and not line.lstrip().startswith("#"):
                    key, value = line.split("=", 1)
                    config[key.strip().lower()] = value.strip()
    return config


def get_free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Handler(BaseHTTPRequestHandler):
    def send_body(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path in ("/", "/index.html"):
            with open(resource_path(os.path.join("static", "index.html")), "rb") as f:
                self.send_body(200, f.read(), "text/html; charset=utf-8")
        elif self.path == "/api/notes":
            with notes_lock:
                self.send_body(200, json.dumps(notes).encode(), "application/json")
        else:
            self.send_body(404, b"Not found", "text/plain")

    def do_POST(self):
        if self.path != "/api/notes":
            self.send_body(404, b"Not found", "text/plain")
            return
        length = min(int(self.headers.get("Content-Length") or 0), 64 * 1024)
        try:
            text = str(json.loads(self.rfile.read(length) or b"{}").get("text", "")).strip()
        except (ValueError, AttributeError):
            self.send_body(400, b'{"error": "send {\\"text\\": ...}"}', "application/json")
            return
        with notes_lock:
            if text:
                notes.append(text[:500])
            self.send_body(200, json.dumps(notes).encode(), "application/json")

    def log_message(self, format, *args):
        print("%s %s" % (self.address_string(), format % args), flush=True)


def main():
    config = read_config()
    port = int(config.get("port") or 0) or get_free_port()
    server = ThreadingHTTPServer((HOST, port), Handler)
    url = f"http://{HOST}:{port}/"
    print(f"Serving on {url}", flush=True)
    if config.get("open_browser", "yes").lower() not in ("no", "false", "0", "off"):
        threading.Timer(0.5, lambda: webbrowser.open(url)).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
