#!/usr/bin/env python3
"""Plays the node agent towards a `vantreel` worker, saying what it does.

The agent side of the frame protocol: every frame is a 4-byte big-endian
length followed by that many bytes of JSON. The driver starts the worker with a
fresh node state directory (with the agent's node identity) and configuration
file, greets it with `hello`, reads its `ready`, asks it to probe the Docker
Engine and to list its instances, saves a busybox instance and starts it as a
host task, shows the started run and what its terminal printed (read from the
run's terminal journal in the node state directory), and ends it with
`shutdown`. The demo's container is removed at the end.
"""

import argparse
import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

MAX_FRAME = 4 * 1024 * 1024


def say(text):
    print(f"[demo] {text}", flush=True)


def show(direction, frame):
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

    def recv(self, timeout=30.0):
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
        show("vantreel -> agent", frame)
        return frame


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
    frame = host.recv()
    if frame is None:
        raise ProtocolError(f"vantreel ended without answering {action}")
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
    say("stopping the run by typing \"exit\" into its console (a command stop):")
    stopped = call(host, 7, "instance.stop",
                   {"instanceId": instance_id, "runId": run["runId"], "stopInput": "exit\n"},
                   task_id=f"demo-stop-{uuid.uuid4()}")
    stop_run = (stopped.get("output") or {}).get("run") or {}
    if stop_run:
        say(f"the run is {stop_run.get('state')} (exit code {stop_run.get('exitCode')})")
    show_journal(state_dir, instance_id, run["runId"])
    say("deleting the instance and its container (its terminal journal stays):")
    call(host, 8, "instance.delete", {"instanceId": instance_id}, task_id=f"demo-delete-{uuid.uuid4()}")
    call(host, 9, "instance.list", {})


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
    text = b"".join(r if r else b"\n[gap in the output]\n" for r in records).decode(errors="replace")
    for line in text.replace("\r\n", "\n").splitlines():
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
    args = parser.parse_args()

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
        try:
            handshake(host)
            probe = call(host, 1, "engine.probe", {})
            output = probe.get("output") or {}
            if output.get("ready"):
                say(f"the Engine is ready: version {output.get('version')}, id {output.get('engineId')}")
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
