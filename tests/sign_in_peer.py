"""A platform and identity provider on 127.0.0.1 for the command-line tests:
the sign-in configuration at /v1/info naming its own /device and /token
paths, and JSON answers; a test gives the token endpoint (and anything else
it posts to) its own `post(path, form)`, other GETs their `get(path)`, and
may hear of each POST answered (`answered(path)`)."""

import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class SignInPeer:
    def __init__(self):
        peer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path != "/v1/info":
                    return self.answer(*peer.get(self.path))
                base = peer.base_url
                self.answer(200, {"auth": {"cli": {"clientId": "c"},
                                           "deviceAuthorizationEndpoint": base + "/device",
                                           "tokenEndpoint": base + "/token"}})

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                form = urllib.parse.parse_qs(self.rfile.read(length).decode())
                self.answer(*peer.post(self.path, form))
                peer.answered(self.path)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base_url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def post(self, path, form):
        """The (status, JSON body) of a POST to `path` with `form`."""
        return 404, {"error": "not found"}

    def get(self, path):
        """The (status, JSON body) of a GET of `path` other than /v1/info."""
        return 404, {"error": "not found"}

    def answered(self, path):
        """Called once the answer to a POST to `path` is written."""

    def close(self):
        self.server.shutdown()
        self.server.server_close()
