#!/usr/bin/env python3
"""Writes the seed corpora. Run again after changing a seed; the fuzzers'
own discoveries go to build directories, never here."""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def write(corpus, name, data):
    path = os.path.join(HERE, "corpus", corpus, name)
    with open(path, "wb") as f:
        f.write(data)


def provider_strings(strings):
    # The fuzzer reads frames as backslash-terminated strings; a literal
    # backslash is doubled.
    return b"".join(s.replace(b"\\", b"\\\\") + b"\\ " for s in strings)


def wire(name, key, frames, sign=True):
    # The sign flag is read from the last byte.
    write("wire_message", name, provider_strings([key] + frames) + (b"\x01" if sign else b"\x00"))


header = json.dumps({"msg_id": "1", "username": "u", "session": "s", "date": "2020-01-01T00:00:00Z",
                     "msg_type": "execute_request", "version": "5.2"}).encode()
content = json.dumps({"code": "cat('h\\u00e9\\n')", "silent": False, "store_history": True,
                      "user_expressions": {}, "allow_stdin": False}).encode()
wire("execute", b"secret", [b"client-id", b"<IDS|MSG>", b"0" * 64, header, b"{}", b"{}", content])
wire("no_identity", b"", [b"<IDS|MSG>", b"", header, b"{}", b"{}", b"{}"])
wire("empty_frame_ends_ids", b"k", [b"a\x00b", b"", b"<IDS|MSG>", header, b"{}", b"{}", b"{}"])
wire("truncated", b"k", [b"<IDS|MSG>", b"sig", header, b"{}"], sign=False)
wire("no_delimiter", b"k", [b"id", header, b"{}", b"{}", b"{}"], sign=False)
wire("unsorted_blanks", b"k", [b"<IDS|MSG>", b"", b'\xef\xbb\xbf{ "z" : [1, 2.5e3, -0, true, null],\n "a": "\\ud83d\\ude00" }',
                               b"{}", b'{"deep":[[[[{"x":{}}]]]]}', b'"text"', b"buffer"])

conn = {"control_port": 50160, "hb_port": 50161, "iopub_port": 50162, "ip": "127.0.0.1",
        "key": "a0436f6c-1916-498b-8eb9-e81ab9368e84", "shell_port": 50163,
        "signature_scheme": "hmac-sha256", "stdin_port": 50164, "transport": "tcp"}
write("connection_file", "typical", json.dumps(conn, indent=1).encode())
write("connection_file", "extra_members", json.dumps(dict(conn, kernel_name="corvane", ip="*", hb_port=50161.9)).encode())
write("connection_file", "ipc", json.dumps(dict(conn, transport="IPC", key="")).encode())
write("connection_file", "null", b"null")
write("connection_file", "array", b"[1,2]")
write("connection_file", "string_port", json.dumps(dict(conn, shell_port="50163")).encode())

for name, value in {
    "request": {"header": json.loads(header), "parent_header": {}, "metadata": {},
                "content": json.loads(content), "stream_out_port": 40000, "message_type": "execute_request"},
    "arrays": {"a": [], "b": [1, 2.7], "c": [1.5, 2], "d": [True, False], "e": ["x", "y"],
               "f": [None, 1], "g": [{"x": 1}, {"y": [1]}], "h": 2147483648, "i": -1, "j": 3.0e9},
    "mixed_bad": [1.5, True],
    "array_of_arrays": [[1, 2], [3]],
    "comm": {"comm_id": "c" * 40, "target_name": "t", "data": {"nested": {"k": [{"a": None}]}}},
}.items():
    text = json.dumps(value, ensure_ascii=False).encode()
    write("json_to_r", name, b"\x00" + text)
write("json_to_r", "nul_escape", b'\x01{"a\\u0000b":"x\\u0000y","\xc3\xa9":"\xe2\x82\xac"}')
