#!/usr/bin/env python3
"""The back end of scripts/screenshot.sh's one chat turn: shot_backend.py PORT.

Serves HTTP on 127.0.0.1:PORT (the script runs it, and the program, in a
network namespace of their own, so nothing else on the machine reaches it).
The first model call answers with a checklist and a GUI script of pauses,
so the agent operates the desktop for a while (the checklist panel and the
strip show); every later model call answers with a short text. A
recording gets the id "10001", so its bar stays up. Every other request is
answered 404, as by a back end that has no such record: the program then
keeps the saved sign-in's identity. Standard library only."""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHECKLIST = "\n".join([
    "completed: Open the settings window",
    "in_progress: Find the language setting",
    "pending: Switch the language to English",
    "pending: Check the window's texts",
])
# Eight one-second pauses: long enough for the screenshots.
SCRIPT = "\n".join(["wait()"] * 8)


def sse(kind, data):
    return ("data: " + json.dumps({"type": kind, "data": data}) + "\n\n").encode()


def tool_use(call_id, name, arguments):
    return [sse("tool_use_start", {"id": call_id, "name": name}),
            sse("tool_use_end", {"id": call_id, "name": name, "input": arguments})]


def first_reply():
    todos = {"todos": CHECKLIST}
    script = {"script": SCRIPT}
    blocks = [{"type": "text", "text": "I will look at the settings."},
              {"type": "tool_use", "id": "c1", "name": "checklist_save", "input": todos},
              {"type": "tool_use", "id": "c2", "name": "screen_errand", "input": script}]
    return ([sse("text_delta", "I will look at the settings.")] + tool_use("c1", "checklist_save", todos) +
            tool_use("c2", "screen_errand", script) +
            [sse("final", {"content_list": blocks, "usage": {"input_tokens": 1, "output_tokens": 1}})])


def later_reply():
    text = "The language is set to English."
    return [sse("text_delta", text),
            sse("final", {"content_list": [{"type": "text", "text": text}],
                          "usage": {"input_tokens": 1, "output_tokens": 1}})]


class Handler(BaseHTTPRequestHandler):
    model_calls = 0

    def log_message(self, fmt, *args):
        sys.stderr.write("[shot_backend] " + (fmt % args) + "\n")

    def do_GET(self):
        self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        if self.path == "/api/v1/recording/allocate_id":
            body = json.dumps({"code": 0, "data": {"rec_id": "10001"}, "message": "ok"}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if self.path != "/api/v1/chat/stream":
            self.send_error(404)
            return
        Handler.model_calls += 1
        events = first_reply() if Handler.model_calls == 1 else later_reply()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(sum(len(e) for e in events)))
        self.end_headers()
        for e in events:
            self.wfile.write(e)


def end_with_parent():
    """Ends the server once the process that started it (the program) is gone."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    threading.Thread(target=end_with_parent, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
