#!/usr/bin/env python3
"""Plays the node agent towards a `vantreel` worker, saying what it does.

The agent side of the frame protocol: every frame is a 4-byte big-endian
length followed by that many bytes of JSON. The driver starts the worker with a
fresh node state directory (with the agent's node identity) and configuration
file, greets it with `hello`, reads its `ready`, asks it to probe the Docker
Engine and to list its instances, saves a busybox instance and starts it as a
host task, shows the started run and what its terminal printed (read from the
run's terminal journal in the node state directory), attaches to the run's
console over a `terminalAttach` stream (replays its output, types a command and
shows the echo), watches its resources over a `resourceWatch` stream, pulls an
image from the local registry with its progress reports and removes it again,
stops the run by a console command and ends the worker with `shutdown`. The
demo's container and image are removed at the end.

Stream payloads of `terminalAttach` are protocol buffers messages (the
TerminalRequest and TerminalEvent of proto/zelk/agent/v1/terminal.proto); the
few the demo needs are encoded and decoded by hand below. `resourceWatch`
payloads are JSON text.
"""

import argparse
import json
import os
import random
import re
import socket
import string
import select
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid

MAX_FRAME = 4 * 1024 * 1024


def say(text):
    print(f"[demo] {text}", flush=True)


def show(direction, frame):
    if isinstance(frame, dict) and isinstance(frame.get("payload"), list):
        frame = dict(frame)
        frame["payload"] = f"<{len(frame['payload'])} bytes>"
    text = json.dumps(frame, ensure_ascii=False, indent=2)
    if len(text) > 4000:
        text = text[:4000] + "\n  ..."
    print(f"[demo] {direction}\n" + "\n".join("    " + line for line in text.splitlines()), flush=True)


class ProtocolError(Exception):
    pass


class Host:
    """The agent's end of the pipes to one worker process."""

    def __init__(self, proc):
        self.proc = proc
        self.out = proc.stdout.fileno()
        self.buf = b""

    def send(self, frame):
        body = json.dumps(frame, ensure_ascii=False, separators=(",", ":")).encode()
        show("agent -> vantreel", frame)
        self.proc.stdin.write(struct.pack(">I", len(body)) + body)
        self.proc.stdin.flush()

    def _read_exact(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ProtocolError("no frame from vantreel in time")
            ready, _, _ = select.select([self.out], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.out, 65536)
            if not chunk:
                if self.buf:
                    raise ProtocolError("vantreel closed its output inside a frame")
                return None
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def recv(self, timeout=30.0, quiet=False):
        """The next frame, or None when the worker closed its output."""
        deadline = time.monotonic() + timeout
        head = self._read_exact(4, deadline)
        if head is None:
            return None
        (length,) = struct.unpack(">I", head)
        if length == 0 or length > MAX_FRAME:
            raise ProtocolError(f"frame length {length} outside 1..{MAX_FRAME}")
        body = self._read_exact(length, deadline)
        if body is None:
            raise ProtocolError("vantreel closed its output inside a frame")
        frame = json.loads(body)
        if not quiet:
            show("vantreel -> agent", frame)
        return frame

    def frame_waiting(self, timeout):
        """Whether a frame starts within `timeout` seconds (or is already buffered)."""
        if self.buf:
            return True
        ready, _, _ = select.select([self.out], [], [], timeout)
        return bool(ready)


def relay_stderr(stream):
    for line in iter(stream.readline, b""):
        print("[vantreel stderr] " + line.decode(errors="replace").rstrip("\n"), flush=True)


def handshake(host):
    host.send({
        "type": "hello",
        "ipcMajor": 1,
        "taskProtocol": 1,
        "streamProtocol": 1,
        "reloadProtocol": 1,
        "bridgeProtocol": 1,
        "taskProgressProtocol": 1,
        "taskCancelProtocol": 1,
    })
    frame = host.recv()
    if frame is None:
        raise ProtocolError("vantreel ended without answering the hello")
    kind = frame.get("type") if isinstance(frame, dict) else None
    if kind == "startupFailed":
        raise ProtocolError(f"vantreel refused to start: {frame.get('message')}")
    if kind != "ready":
        raise ProtocolError(f"expected a ready frame, got {kind!r}")
    actions = frame.get("actions") or []
    say(f"vantreel is ready: {len(actions)} actions declared")
    return frame


def call(host, sequence, action, params, task_id=None):
    """One call of an action (a host task when `task_id` is given); its result or error frame."""
    frame = {
        "type": "call",
        "sequence": sequence,
        "requestId": f"demo-{sequence}",
        "action": action,
        "input": params,
    }
    if task_id is not None:
        frame["taskId"] = task_id
    host.send(frame)
    started = time.monotonic()
    while True:
        frame = host.recv(timeout=300.0, quiet=True)
        if frame is None:
            raise ProtocolError(f"vantreel ended without answering {action}")
        if frame.get("type") != "taskProgress":
            show("vantreel -> agent", frame)
            break
        progress = frame.get("progress") or {}
        say(f"  +{time.monotonic() - started:5.2f}s taskProgress {frame.get('taskId')}: {progress.get('phase')}, "
            f"{progress.get('bytesTransferred')} bytes")
    if frame.get("type") == "result":
        say(f"{action}: done")
    elif frame.get("type") == "error":
        say(f"{action}: {frame.get('code')}: {frame.get('message')}")
    else:
        raise ProtocolError(f"expected a reply to {action}, got {frame.get('type')!r}")
    return frame


def shutdown(host, timeout=30.0):
    host.send({"type": "shutdown"})
    deadline = time.monotonic() + timeout
    while True:
        frame = host.recv(timeout=max(0.1, deadline - time.monotonic()))
        if frame is None:
            break
    try:
        return host.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        raise ProtocolError("vantreel did not exit after shutdown")


# ---- terminalAttach messages (protocol buffers, by hand)


def pb_varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def pb_field(number, value):
    """One field: an int as a varint, bytes or text as a length-delimited field."""
    if isinstance(value, int):
        return pb_varint(number << 3) + pb_varint(value)
    if isinstance(value, str):
        value = value.encode()
    return pb_varint(number << 3 | 2) + pb_varint(len(value)) + value


def pb_fields(data):
    """The fields of one message as {number: value}, a varint as an int, a length-delimited field as bytes."""
    fields, at = {}, 0

    def varint():
        nonlocal at
        n, shift = 0, 0
        while True:
            if at >= len(data):
                raise ProtocolError("truncated protocol buffers message")
            byte = data[at]
            at += 1
            n |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return n

    while at < len(data):
        key = varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            fields[number] = varint()
        elif wire == 2:
            length = varint()
            fields[number] = data[at:at + length]
            at += length
        else:
            raise ProtocolError(f"unexpected wire type {wire} in a TerminalEvent")
    return fields


def terminal_subscription(instance_ref, run_id, after_seq=None):
    """TerminalRequest { subscription: Subscription { run: RunRef, after_seq } }"""
    body = pb_field(1, pb_field(1, instance_ref) + pb_field(2, run_id))
    if after_seq is not None:
        body += pb_field(2, after_seq)
    return pb_field(1, body)


def terminal_input(control_id, data):
    """TerminalRequest { input: Input { id, data } }"""
    return pb_field(2, pb_field(1, control_id) + pb_field(2, data))


def terminal_event(payload):
    """A TerminalEvent as (kind, details)."""
    fields = pb_fields(payload)
    if 1 in fields:
        run = pb_fields(fields[1])
        return "opened", {"instanceId": run.get(1, b"").decode(), "runId": run.get(2, b"").decode()}
    if 2 in fields:
        output = pb_fields(fields[2])
        return "output", {"seq": output.get(1, 0), "data": output.get(2, b"")}
    if 3 in fields:
        return "written", {"id": fields[3]}
    if 4 in fields:
        control = pb_fields(fields[4])
        return "control", {"id": control.get(1, 0), "ok": bool(control.get(2, 0)), "cols": control.get(3, 0),
                           "rows": control.get(4, 0), "message": control.get(5, b"").decode()}
    if 5 in fields:
        return "gap", {"afterSeq": pb_fields(fields[5]).get(1, 0)}
    if 6 in fields:
        ended = pb_fields(fields[6])
        code = ended.get(1)
        if code is not None and code >= 1 << 63:
            code -= 1 << 64
        return "ended", {"exitCode": code}
    return "unknown", {}


class Stream:
    """The host's side of one stream: one streamPoll per event, as the kit's output credit asks."""

    def __init__(self, host, stream_id, method, payload):
        self.host, self.id, self.method = host, stream_id, method
        self.credit = False
        self.closed = None
        host.send({"type": "streamOpen", "streamId": stream_id, "method": method, "payload": list(payload)})

    def send(self, payload):
        self.host.send({"type": "streamInput", "streamId": self.id, "payload": list(payload)})

    def cancel(self):
        self.host.send({"type": "streamCancel", "streamId": self.id})

    def next(self, timeout):
        """The next event's payload; None when none came within `timeout` or the stream closed (see `closed`)."""
        if self.closed is not None:
            return None
        if not self.credit:
            self.host.send({"type": "streamPoll", "streamId": self.id})
            self.credit = True
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not self.host.frame_waiting(left):
                return None
            frame = self.host.recv(timeout=5.0)
            if frame is None:
                raise ProtocolError("vantreel ended during a stream")
            if frame.get("streamId") != self.id:
                continue
            if frame.get("type") == "streamEvent":
                self.credit = False
                return bytes(frame.get("payload") or [])
            if frame.get("type") == "streamClosed":
                self.closed = frame.get("error") or {}
                return None


# Terminal control sequences (the shell's cursor position query), left out of what the demo prints.
CONTROL_SEQUENCE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def printable(data):
    return CONTROL_SEQUENCE.sub("", data.decode(errors="replace")).replace("\r\n", "\n")


def show_terminal_event(kind, details):
    if kind == "output":
        text = printable(details["data"])
        say(f"  terminal output #{details['seq']}:")
        for line in text.splitlines():
            say(f"  | {line}")
    else:
        say(f"  terminal {kind}: {json.dumps(details, ensure_ascii=False)}")


def console_session(host, instance_id, run_id):
    """Attaches to the run's console, replays its output, types a command and shows its echo."""
    say("attaching to the run's console (terminalAttach from the start of its journal):")
    stream = Stream(host, 1, "terminalAttach", terminal_subscription(f"vantreel:{instance_id}", run_id))
    # The replay: what the journal holds, until nothing more comes for a moment.
    while True:
        payload = stream.next(timeout=1.0)
        if payload is None:
            break
        show_terminal_event(*terminal_event(payload))
    if stream.closed is not None:
        say(f"  the stream closed: {stream.closed}")
        return
    command = "echo typed at the console: $((6 * 7))"
    say(f"typing {command!r} into the console (Input id 1):")
    stream.send(terminal_input(1, command + "\n"))
    written, echoed, text = False, False, ""
    deadline = time.monotonic() + 10.0
    while not (written and echoed) and time.monotonic() < deadline:
        payload = stream.next(timeout=max(0.1, deadline - time.monotonic()))
        if payload is None:
            break
        kind, details = terminal_event(payload)
        show_terminal_event(kind, details)
        if kind == "written" and details["id"] == 1:
            written = True
        elif kind == "output":
            text += details["data"].decode(errors="replace")
            echoed = "typed at the console: 42" in text
    say("  the console wrote the input and the shell echoed it and answered 42" if written and echoed
        else "  the input's echo did not come in time")
    say("closing the console stream (streamCancel):")
    stream.cancel()
    while stream.closed is None:
        if stream.next(timeout=5.0) is None and stream.closed is None:
            break


def watch_resources(host, instance_id, run_id, samples=2):
    """Watches the run's resources over a resourceWatch stream for a few samples."""
    say("watching the run's resources (resourceWatch, a sample about every 2 s):")
    query = json.dumps({"instanceId": instance_id, "runId": run_id}).encode()
    stream = Stream(host, 2, "resourceWatch", query)
    for _ in range(samples):
        payload = stream.next(timeout=15.0)
        if payload is None:
            say(f"  no sample: {stream.closed}")
            return
        sample = json.loads(payload)
        limits = sample.get("limits") or {}
        say(f"  sample at {sample.get('sampledAtUnixMs')}: cpu {sample.get('cpuPercent')} %, "
            f"memory {sample.get('memoryBytes')} bytes, tasks {sample.get('taskCount')}, "
            f"limits {json.dumps(limits, ensure_ascii=False)}")
    say("closing the resource stream (streamCancel):")
    stream.cancel()
    while stream.closed is None:
        if stream.next(timeout=5.0) is None and stream.closed is None:
            break


def registry_tag(registry, repository, source, tag):
    """Points `tag` at the manifest of `source` in the local registry; False when the registry does not have it."""
    base = f"http://{registry}/v2/{repository}/manifests/"
    accept = "application/vnd.docker.distribution.manifest.v2+json, application/vnd.oci.image.manifest.v1+json"
    try:
        with urllib.request.urlopen(urllib.request.Request(base + source, headers={"Accept": accept}),
                                    timeout=10) as reply:
            manifest, kind = reply.read(), reply.headers.get("Content-Type")
        put = urllib.request.Request(base + tag, data=manifest, method="PUT", headers={"Content-Type": kind})
        with urllib.request.urlopen(put, timeout=10) as reply:
            return reply.status == 201
    except (urllib.error.URLError, OSError):
        return False


class SlowLink:
    """A TCP proxy on 127.0.0.1 in front of the registry that passes its replies on at `rate` bytes per second
    (each connection), so that a pull from the local registry takes seconds, as one from far away would. The
    Engine treats any 127.0.0.0/8 registry as plain HTTP."""

    def __init__(self, registry, rate):
        host, port = registry.rsplit(":", 1)
        self.target, self.rate = (host, int(port)), rate
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.address = f"127.0.0.1:{self.listener.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                target = socket.create_connection(self.target, timeout=10)
            except OSError:
                client.close()
                continue
            target.settimeout(None)
            threading.Thread(target=self._pump, args=(client, target, 0), daemon=True).start()
            threading.Thread(target=self._pump, args=(target, client, self.rate), daemon=True).start()

    @staticmethod
    def _pump(source, sink, rate):
        due = time.monotonic()
        try:
            while True:
                data = source.recv(16384)
                if not data:
                    break
                if rate:
                    time.sleep(max(0.0, due - time.monotonic()))
                    due = max(due, time.monotonic()) + len(data) / rate
                sink.sendall(data)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.listener.close()


def pull_image(host, sequence, registry, engine_id):
    """Pulls a tag of its own of the registry's layered image through a slow link, with its progress reports,
    then removes it."""
    suffix = "".join(random.choice(string.ascii_lowercase + string.digits) for _ in range(10))
    if not registry_tag(registry, "zelk-test/layered", "latest", f"demo-{suffix}"):
        say(f"the registry {registry} has no zelk-test/layered:latest; no pull to show")
        return sequence
    link = SlowLink(registry, 4 * 1024 * 1024)
    reference = f"{link.address}/zelk-test/layered:demo-{suffix}"
    say(f"pulling {reference} (two 12 MiB layers from {registry} through a 4 MiB/s link) as a host task; "
        "progress reports come while it runs, at most one every 300 ms:")
    try:
        return pull_and_remove(host, sequence, reference, engine_id)
    finally:
        link.close()


def pull_and_remove(host, sequence, reference, engine_id):
    pulled = call(host, sequence, "image.pull", {"reference": reference}, task_id=f"demo-pull-{uuid.uuid4()}")
    output = pulled.get("output") or {}
    if output.get("id"):
        say(f"  installed {output.get('id')[:19]}..., already installed before: {output.get('alreadyInstalled')}")
        say("removing the pulled tag again (image.remove):")
        removed = call(host, sequence + 1, "image.remove",
                       {"reference": reference, "engineId": engine_id, "expectedImageId": output["id"]},
                       task_id=f"demo-remove-{uuid.uuid4()}")
        if removed.get("type") != "result":
            subprocess.run(["docker", "-H", f"unix://{host.socket}", "image", "rm", reference], capture_output=True,
                           check=False)
    return sequence + 2


def instance_life(host, args, state_dir):
    """Saves a busybox instance, starts it as a host task, shows its output, stops it by a console command and
    deletes it."""
    config = {
        "mode": "docker",
        "image": args.image,
        "args": ["sh", "-c", "echo hello from the demo instance; uname -sm; exec sh"],
        "env": {"DEMO": "1"},
        "networkMode": "host",
        "limits": {"cpuMillicores": 500, "memoryBytes": str(64 * 1024 * 1024), "taskLimit": 64},
    }
    saved = call(host, 3, "instance.save", {"createId": str(uuid.uuid4()), "name": "demo", "config": config})
    instance = saved.get("output") or {}
    instance_id = instance.get("instanceId")
    if not instance_id:
        return
    say(f"saved instance {instance_id} (revision {instance.get('revision')}, state {instance.get('state')})")
    task_id = f"demo-start-{uuid.uuid4()}"
    started = call(host, 4, "instance.start", {"instanceId": instance_id}, task_id=task_id)
    run = (started.get("output") or {}).get("run") or {}
    if run:
        say(f"started run {run.get('runId')} in container {run.get('containerId', '')[:12]} at {run.get('startedAt')}")
    say("the same task id again is answered from the ledger, nothing is sent:")
    call(host, 5, "instance.start", {"instanceId": instance_id}, task_id=task_id)
    time.sleep(1.0)
    call(host, 6, "instance.get", {"instanceId": instance_id})
    if not run.get("runId"):
        return
    show_journal(state_dir, instance_id, run["runId"], wait=1.5)
    console_session(host, instance_id, run["runId"])
    watch_resources(host, instance_id, run["runId"])
    sequence = pull_image(host, 7, args.registry, args.engine_id)
    say("stopping the run by typing \"exit\" into its console (a command stop):")
    stopped = call(host, sequence, "instance.stop",
                   {"instanceId": instance_id, "runId": run["runId"], "stopInput": "exit\n"},
                   task_id=f"demo-stop-{uuid.uuid4()}")
    stop_run = (stopped.get("output") or {}).get("run") or {}
    if stop_run:
        say(f"the run is {stop_run.get('state')} (exit code {stop_run.get('exitCode')})")
    show_journal(state_dir, instance_id, run["runId"])
    say("deleting the instance and its container (its terminal journal stays):")
    call(host, sequence + 1, "instance.delete", {"instanceId": instance_id}, task_id=f"demo-delete-{uuid.uuid4()}")
    call(host, sequence + 2, "instance.list", {})


JOURNAL_SLOTS = 129
JOURNAL_SLOT_BYTES = 8204
JOURNAL_READABLE = 128


def read_journal(directory):
    """The published records of a run's terminal journal and its end state (None while live).

    head: "ZTJ1", u64 last published sequence, u32 state (0 live, 1 ended,
    2 exited), i32 exit code; ring: slots of u64 sequence, u32 length, payload.
    An empty record marks a gap in the output.
    """
    try:
        with open(os.path.join(directory, "head"), "rb") as f:
            head = f.read(21)
    except FileNotFoundError:
        return [], None
    if len(head) != 20 or head[:4] != b"ZTJ1":
        raise ProtocolError(f"journal head in {directory} is not valid")
    last, state, code = struct.unpack("<QIi", head[4:])
    records = []
    with open(os.path.join(directory, "ring"), "rb") as ring:
        for sequence in range(max(1, last - JOURNAL_READABLE + 1), last + 1):
            ring.seek(((sequence - 1) % JOURNAL_SLOTS) * JOURNAL_SLOT_BYTES)
            slot_sequence, length = struct.unpack("<QI", ring.read(12))
            if slot_sequence != sequence:
                raise ProtocolError(f"journal record {sequence} was overwritten while reading")
            records.append(ring.read(length))
    end = None if state == 0 else ("ended" if state == 1 else f"exited with code {code}")
    return records, end


def show_journal(state_dir, instance_id, run_id, wait=8.0):
    """Prints what the run's terminal printed, from its journal, once the run has ended or `wait` has passed."""
    directory = os.path.join(state_dir, "vantreel-data", "terminal", f"{instance_id}-{run_id}")
    deadline = time.monotonic() + wait
    records, end = read_journal(directory)
    while end is None and time.monotonic() < deadline:
        time.sleep(0.25)
        records, end = read_journal(directory)
    say(f"the run's terminal journal ({directory}):")
    text = printable(b"".join(r if r else b"\n[gap in the output]\n" for r in records))
    for line in text.splitlines():
        say(f"  | {line}")
    say(f"  the journal says the run {end}" if end else "  the run is still going")


def remove_demo_containers(socket, node_id):
    """Removes what the demo's node left on the Engine, should a step above have failed."""
    listed = subprocess.run(["docker", "-H", f"unix://{socket}", "ps", "-aq", "--filter",
                             f"label=io.zelk.node={node_id}"], capture_output=True, text=True, check=False)
    ids = listed.stdout.split()
    if ids:
        subprocess.run(["docker", "-H", f"unix://{socket}", "rm", "-f", *ids], capture_output=True, check=False)
        say(f"removed the demo's container {' '.join(ids)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="path of the vantreel executable")
    parser.add_argument("--socket", default="/var/run/docker.sock", help="Docker Engine socket")
    parser.add_argument("--image", default=os.environ.get("ZELK_TEST_IMAGE", "zelk-test/busybox:latest"),
                        help="local image of the demo instance")
    parser.add_argument("--registry", default=os.environ.get("ZELK_TEST_REGISTRY", "127.0.0.1:5000"),
                        help="local registry holding zelk-test/layered:latest")
    args = parser.parse_args()
    args.engine_id = None

    if not (os.path.isfile(args.binary) and os.access(args.binary, os.X_OK)):
        say(f"{args.binary} is not built yet: there is no provider to drive.")
        say("Nothing else to show; build the vantreel target and run the demo again.")
        return 0

    with tempfile.TemporaryDirectory(prefix="zelk-demo-") as top:
        state = os.path.join(top, "node-state")
        os.mkdir(state, 0o700)
        # The agent writes the node's identity before it starts any provider.
        fd = os.open(os.path.join(state, "node-identity.json"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        node_id = str(uuid.uuid4())
        with os.fdopen(fd, "w") as f:
            json.dump({"nodeId": node_id}, f)
        config_dir = os.path.join(top, "plugin-config")
        os.mkdir(config_dir, 0o700)
        config = os.path.join(config_dir, "vantreel.json")
        fd = os.open(config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"socketPath": args.socket}, f)

        env = dict(os.environ)
        env["ZELK_NODE_STATE_DIRECTORY"] = state
        env["ZELK_PLUGIN_CONFIG_PATH"] = config
        say(f"starting {args.binary} in worker mode")
        say(f"  node state directory: {state}")
        say(f"  configuration file:   {config} (Engine socket {args.socket})")
        proc = subprocess.Popen([args.binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        threading.Thread(target=relay_stderr, args=(proc.stderr,), daemon=True).start()
        host = Host(proc)
        host.socket = args.socket
        try:
            handshake(host)
            probe = call(host, 1, "engine.probe", {})
            output = probe.get("output") or {}
            if output.get("ready"):
                say(f"the Engine is ready: version {output.get('version')}, id {output.get('engineId')}")
                args.engine_id = output.get("engineId")
            else:
                say(f"the Engine is not usable: {output.get('status')}: {output.get('reason')}")
            call(host, 2, "instance.list", {})
            if output.get("ready"):
                instance_life(host, args, state)
            status = shutdown(host)
        except (ProtocolError, BrokenPipeError, json.JSONDecodeError) as e:
            say(f"failed: {e}")
            proc.kill()
            proc.wait()
            return 1
        finally:
            remove_demo_containers(args.socket, node_id)
        say(f"vantreel exited with status {status}")
        return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
