#!/usr/bin/env python3
"""The stand-in live service: the SOAP operations of the live service on a loopback port.

    stand_in.py --port PORT --folder DIR

DIR/scenario.json (read again at every request) says how each operation answers; see README.md.
Every request is kept byte for byte in DIR/requests/NNNN.bin; head or envelope that differ from the
client's wire format are answered with a SOAP fault and logged in DIR/log.txt; DIR/exchanges.txt has
one line per exchange (start and end in monotonic nanoseconds, operation), DIR/overlap.txt the most
exchanges seen at once. GET requests are served from DIR/files/.
"""
import argparse
import json
import os
import re
import socketserver
import threading
import time
from xml.sax.saxutils import escape

ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
XSI_NS = "http://www.w3.org/2001/XMLSchema-instance"
XSD_NS = "http://www.w3.org/2001/XMLSchema"
ENC_NS = "http://schemas.xmlsoap.org/soap/encoding/"
USER_AGENT = "Microsoft-ATL-Native/11.00"

# Parameters in order; the result element (None: no result).
OPERATIONS = {
    "StopLive": (["activityId"], None),
    "SetLiveInfo": (["activityId", "title", "author", "desc"], "SetLiveInfoReturn"),
    "StartLive": (["activityId"], "StartLiveReturn"),
    "ActivityList": (["userId"], "ActivityListReturn"),
    "StartLive2": (["activityId", "cloudRecord"], "StartLive2Return"),
    "Version": ([], "VersionReturn"),
    "Prepare": (["activityId"], "PrepareReturn"),
    "Prepare2": (["activityId", "userId", "cloudRecord"], "Prepare2Return"),
    "Logon": (["userId", "password"], "LogonReturn"),
}

# Escaped parameter text: printable ASCII without & < >, the three entities, character references.
VALUE = r"(?:[\x20-\x25\x27-\x3b\x3d\x3f-\x7e]|&amp;|&lt;|&gt;|&#x[0-9A-F]{4};|&#x[0-9A-F]{6};)*"


class State:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.count = 0
        self.active = 0
        self.most = 0
        os.makedirs(os.path.join(folder, "requests"), exist_ok=True)

    def scenario(self):
        try:
            with open(os.path.join(self.folder, "scenario.json"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def log(self, line):
        with self.lock, open(os.path.join(self.folder, "log.txt"), "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def keep(self, raw):
        with self.lock:
            self.count += 1
            number = self.count
        with open(os.path.join(self.folder, "requests", "%04d.bin" % number), "wb") as f:
            f.write(raw)

    def begin(self):
        with self.lock:
            self.active += 1
            self.most = max(self.most, self.active)
            with open(os.path.join(self.folder, "overlap.txt"), "w") as f:
                f.write("%d\n" % self.most)
        return time.monotonic_ns()

    def end(self, start, operation):
        with self.lock:
            self.active -= 1
            with open(os.path.join(self.folder, "exchanges.txt"), "a") as f:
                f.write("%d %d %s\n" % (start, time.monotonic_ns(), operation))


def envelope_pattern(namespace, operation):
    params, _ = OPERATIONS[operation]
    head = ('<soap:Envelope xmlns:soap="%s" xmlns:xsi="%s" xmlns:xsd="%s" xmlns:soapenc="%s">'
            '<soap:Body soap:encodingStyle="%s"><snp:%s xmlns:snp="%s">'
            % (ENV_NS, XSI_NS, XSD_NS, ENC_NS, ENC_NS, operation, namespace))
    body = "".join("<%s>%s</%s>" % (p, VALUE, p) for p in params)
    tail = "</snp:%s></soap:Body></soap:Envelope>" % operation
    return re.compile(re.escape(head) + body + re.escape(tail) + r"\Z", re.S)


def check_request(head_lines, body, host, namespace):
    """The operation's name and a list of what differs from the wire format."""
    problems = []
    match = re.search(rb"<snp:(\w+) ", body)
    operation = match.group(1).decode() if match else ""
    if operation not in OPERATIONS:
        return operation, ["unknown operation %r" % operation]
    request_line = head_lines[0] if head_lines else ""
    if not re.fullmatch(r"POST /\S*services/BrelvantixService\?wsdl HTTP/1\.1", request_line) and \
            not re.fullmatch(r"POST /redirected\?wsdl HTTP/1\.1", request_line):
        problems.append("request line %r" % request_line)
    expected = ["Content-Length: %d" % len(body), "Content-Type: text/xml; charset=utf-8",
                'SOAPAction: ""', "Accept: text/xml", "Host: " + host, "User-Agent: " + USER_AGENT]
    if head_lines[1:] != expected:
        problems.append("head %r" % head_lines[1:])
    try:
        text = body.decode("ascii")
    except UnicodeDecodeError:
        return operation, problems + ["envelope is not ASCII"]
    if not envelope_pattern(namespace, operation).match(text):
        problems.append("envelope %r" % text)
    return operation, problems


def reply_envelope(namespace, operation, inner):
    return ('<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv="%s" xmlns:xsd="%s" '
            'xmlns:xsi="%s"><soapenv:Body><ns1:%sResponse soapenv:encodingStyle="%s" xmlns:ns1="%s">%s'
            '</ns1:%sResponse></soapenv:Body></soapenv:Envelope>'
            % (ENV_NS, XSD_NS, XSI_NS, operation, ENC_NS, namespace, inner, operation))


def fault_envelope(text):
    return ('<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv="%s"><soapenv:Body>'
            '<soapenv:Fault><faultcode>soapenv:Server</faultcode><faultstring>%s</faultstring>'
            '<detail/></soapenv:Fault></soapenv:Body></soapenv:Envelope>' % (ENV_NS, escape(text)))


def malformed_body(kind, namespace, operation, result_name, result):
    value = '<%s xsi:type="xsd:string">%s</%s>' % (result_name, escape(result), result_name)
    good = reply_envelope(namespace, operation, value)
    bodies = {
        "wrong_root": '<Envelope xmlns="%s"><Body/></Envelope>' % XSD_NS,
        "wrong_namespace": good.replace(ENV_NS, "http://example.invalid/envelope/"),
        "unexpected_child": reply_envelope(namespace, operation, value + "<Other>x</Other>"),
        "repeated_result": reply_envelope(namespace, operation, value + value),
        "href": reply_envelope(namespace, operation, '<%s href="#id0"/>' % result_name),
        "must_understand": good.replace(
            "<soapenv:Body>", '<soapenv:Header><h:Session xmlns:h="urn:h" soapenv:mustUnderstand="1">x'
                              '</h:Session></soapenv:Header><soapenv:Body>'),
        "optional_header": good.replace(
            "<soapenv:Body>", '<soapenv:Header><h:Session xmlns:h="urn:h" soapenv:mustUnderstand="0">x'
                              '</h:Session></soapenv:Header><soapenv:Body>'),
        "doctype": '<?xml version="1.0"?><!DOCTYPE e [<!ENTITY a "aaaaaaaaaa">]>' + good[good.index("?>") + 2:],
        "cut_short": good[: len(good) // 2],
        "deep": reply_envelope(namespace, operation, "<%s>" % result_name + "<a>" * 5000 + "</a>" * 5000
                               + "</%s>" % result_name),
        "empty_body": '<soapenv:Envelope xmlns:soapenv="%s"><soapenv:Body/></soapenv:Envelope>' % ENV_NS,
    }
    return bodies[kind]


class Handler(socketserver.BaseRequestHandler):
    exchange = None  # the start of the SOAP exchange in progress, until its answer is made
    operation = ""

    def read_request(self):
        data = b""
        self.request.settimeout(30)
        while b"\r\n\r\n" not in data:
            block = self.request.recv(4096)
            if not block:
                return None, None
            data += block
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            block = self.request.recv(4096)
            if not block:
                break
            rest += block
        return head, rest

    def send_response(self, status, body, framing="length", extra=(), reason="OK"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        head = "HTTP/1.1 %d %s\r\nContent-Type: text/xml; charset=utf-8\r\n" % (status, reason)
        for line in extra:
            head += line + "\r\n"
        if framing == "chunked":
            head += "Transfer-Encoding: chunked\r\n\r\n"
            out = head.encode()
            for i in range(0, len(data), 100):
                piece = data[i:i + 100]
                out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            out += b"0\r\n\r\n"
        elif framing == "close":
            out = (head + "Connection: close\r\n\r\n").encode() + data
        else:
            out = (head + "Content-Length: %d\r\n\r\n" % len(data)).encode() + data
        # The exchange is over once its answer is made: a client that reads it may send the next
        # request before this thread runs again.
        self.end_exchange()
        self.request.sendall(out)

    def end_exchange(self):
        if self.exchange is not None:
            start, self.exchange = self.exchange, None
            self.server.state.end(start, self.operation)

    def handle(self):
        state = self.server.state
        head, body = self.read_request()
        if head is None:
            return
        state.keep(head + b"\r\n\r\n" + body)
        head_lines = head.decode("latin-1").split("\r\n")
        if head_lines[0].startswith("GET "):
            return self.serve_file(head_lines[0].split(" ")[1])
        self.exchange = state.begin()
        self.operation = ""
        try:
            self.answer(state, head_lines, body)
        finally:
            self.end_exchange()

    def serve_file(self, path):
        name = os.path.normpath(path.split("?")[0]).lstrip("/")
        full = os.path.join(self.server.state.folder, "files", name)
        if name.startswith("..") or not os.path.isfile(full):
            return self.send_response(404, "", reason="Not Found")
        with open(full, "rb") as f:
            self.send_response(200, f.read())

    def answer(self, state, head_lines, body):
        scenario = state.scenario()
        namespace = scenario.get("namespace", "")
        operation, problems = check_request(head_lines, body, "127.0.0.1", namespace)
        self.operation = operation
        if problems:
            for problem in problems:
                state.log("%s: %s" % (operation or "?", problem))
            self.send_response(500, fault_envelope("request differs from the wire format"),
                               reason="Internal Server Error")
            return operation
        spec = scenario.get("operations", {}).get(operation, {})
        self.reply(spec, namespace, operation, head_lines[0])
        return operation

    def reply(self, spec, namespace, operation, request_line):
        mode = spec.get("mode", "result")
        framing = spec.get("framing", "length")
        result_name = OPERATIONS[operation][1]
        result = spec.get("result", "")
        time.sleep(spec.get("delay_ms", 0) / 1000.0)
        if mode == "redirect_self" and "/redirected" not in request_line:
            return self.send_response(302, "", extra=["Location: /redirected?wsdl"], reason="Found")
        if mode == "redirect_elsewhere":
            return self.send_response(302, "", extra=["Location: " + spec["location"]], reason="Found")
        if mode == "silence":
            time.sleep(spec.get("hold_ms", 60000) / 1000.0)
            return None
        if mode == "trickle":
            data = reply_envelope(namespace, operation, "").encode()
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data))
            for byte in data:
                time.sleep(1)
                self.request.sendall(bytes([byte]))
            return None
        if mode == "fault":
            return self.send_response(500, fault_envelope(spec.get("fault", "fault")), framing,
                                      reason="Internal Server Error")
        if mode == "status":
            return self.send_response(spec["status"], spec.get("body", ""), framing, reason="Status")
        if mode == "continue":
            self.request.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if mode == "oversize":
            result = "a" * spec["size"]
        if "xml" in spec:
            return self.send_response(200, malformed_body(spec["xml"], namespace, operation,
                                                          result_name, result), framing)
        if result_name is None or mode == "absent":
            inner = ""
        elif mode == "nil":
            inner = '<%s xsi:nil="true"/>' % result_name
        else:
            inner = '<%s xsi:type="xsd:string">%s</%s>' % (result_name, escape(result), result_name)
        self.send_response(200, reply_envelope(namespace, operation, inner), framing)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--folder", required=True)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(args.folder)
    server.serve_forever()


if __name__ == "__main__":
    main()
