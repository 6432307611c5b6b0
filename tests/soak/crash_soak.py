#!/usr/bin/python3
"""Crash soak of the update run and of the self-update's bundle swap. Run through crash_soak.sh.

Update run: publishes an old and a new release with tarvo2-publish, serves them with nginx on
loopback (the new one slowed down with limit_rate so that kills land mid-download), installs the old
one with tarvo2-update, then starts tarvo2-update for the new release again and again and kills it
with SIGKILL after a random delay between 0 and the length of a whole run. After each kill:

  - a file of both releases holds its old or its new content, never anything else, and is there;
  - a file only in the old release holds its old content or is gone;
  - a file only in the new release holds its new content or is not there yet;
  - no other file is in the game folder, apart from the bookkeeping files and the hidden
    temporaries of downloads and atomic writes (a kill cannot clean them up; counted, reported);
  - launcher-state.json is absent or parses as a JSON object, and none of its records vouches for
    a file that it does not describe (same length and time on disk but another digest).

A run that finishes before its kill is checked the same way and the folder starts over from the old
install (or from a copy where every new file is in place but the removed ones are still there, so
that kills also land in the stale removal and the store save). At the end one more run must exit 0
with every file of the new release in place, no removed file and no temporary left.

Bundle swap: tarvo2-soak-swap swaps two small builds into one bundle path in a loop, and is killed
at random moments; after each kill the bundle path must hold one whole build whose program runs.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

STATE = "launcher-state.json"
BOOKKEEPING = {STATE, "last-update.txt", "launcher-self.json"}


def sha(data):
    return hashlib.sha256(data).hexdigest()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- Releases ---------------------------------------------------------------------------------

def make_releases(rng, root, count):
    """Writes old/ and new/ build folders; returns {path: bytes} for each."""
    old = {}
    for i in range(count):
        kind = rng.random()
        if kind < 0.6:
            size = rng.randint(0, 10_000)
        elif kind < 0.9:
            size = rng.randint(10_000, 200_000)
        else:
            size = rng.randint(200_000, 2_000_000)
        folder = ["data", "data/maps", "data/sounds", "lib", "shaders"][i % 5]
        old[f"{folder}/f{i:03d}.bin"] = rng.randbytes(size)
    old["bin/game"] = b"#!/bin/sh\nexit 0\n"
    paths = sorted(p for p in old if p != "bin/game")
    rng.shuffle(paths)
    removed = set(paths[:count // 10])
    changed = paths[count // 10:count // 10 + count // 4]
    new = {p: b for p, b in old.items() if p not in removed}
    for p in changed:
        b = old[p]
        # Half keep their length, so that only the digest tells old from new.
        if rng.random() < 0.5 and len(b) > 0:
            new[p] = rng.randbytes(len(b))
        else:
            new[p] = rng.randbytes(max(0, len(b) + rng.randint(-500, 5000)))
    for i in range(count // 10):
        new[f"data/added/a{i:03d}.bin"] = rng.randbytes(rng.randint(0, 400_000))
    for name, files in (("old", old), ("new", new)):
        for p, b in files.items():
            full = os.path.join(root, name, p)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(b)
            if p == "bin/game":
                os.chmod(full, 0o755)
    return old, new


def publish(tools, build, site, version):
    subprocess.run([os.path.join(tools, "tarvo2-publish"), build, site, "--release", version, "--run", "bin/game"],
                   check=True, stdout=subprocess.DEVNULL)


def start_nginx(work, root, rate):
    port = free_port()
    os.makedirs(work, exist_ok=True)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 256; }}
http {{
  types {{ application/json json; application/octet-stream bin; }}
  default_type application/octet-stream;
  access_log off;
  client_body_temp_path {work}/client_body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  sendfile on;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location / {{ }}
    location /new/ {{ limit_rate {rate}; }}
  }}
}}
""")
    proc = subprocess.Popen(["/usr/sbin/nginx", "-p", work + "/", "-c", conf, "-e", os.path.join(work, "error.log")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("nginx did not start: " + open(os.path.join(work, "error.log")).read())


# ---- Checking the folder -----------------------------------------------------------------------

class Checker:
    def __init__(self, game, old, new):
        self.game = game
        self.old = {p: sha(b) for p, b in old.items()}
        self.new = {p: sha(b) for p, b in new.items()}
        self.cache = {}
        self.temporaries = set()  # temporaries seen, by path (their names are unique)

    def digest(self, full, st):
        key = (full, st.st_ino, st.st_size, st.st_mtime_ns)
        if key not in self.cache:
            with open(full, "rb") as f:
                self.cache[key] = hashlib.sha256(f.read()).hexdigest()
        return self.cache[key]

    def check(self, final=False):
        """Returns (violations, temporaries, removed files still there, state)."""
        violations = []
        temps = 0
        seen = {}
        for folder, _, names in os.walk(self.game):
            for name in names:
                full = os.path.join(folder, name)
                rel = os.path.relpath(full, self.game)
                if rel in BOOKKEEPING:
                    continue
                if name.startswith(".") and "..tmp-" in name:
                    temps += 1
                    self.temporaries.add(full)
                    continue
                st = os.lstat(full)
                seen[rel] = self.digest(full, st)
        for rel, digest in seen.items():
            allowed = {d for d in (self.old.get(rel), self.new.get(rel)) if d}
            if final:
                allowed = {self.new[rel]} if rel in self.new else set()
            if not allowed:
                violations.append(f"unexpected file {rel}")
            elif digest not in allowed:
                violations.append(f"{rel} holds neither its old nor its new content")
        for rel in self.new:
            if rel not in seen and (rel in self.old or final):
                violations.append(f"{rel} is missing")
        stale = sum(1 for rel in self.old if rel not in self.new and rel in seen)

        state = None
        path = os.path.join(self.game, STATE)
        if os.path.exists(path):
            try:
                with open(path, "rb") as f:
                    state = json.loads(f.read())
                if not isinstance(state, dict):
                    raise ValueError("not an object")
            except ValueError as e:
                violations.append(f"{STATE} does not parse: {e}")
                state = None
        for rel, record in (state or {}).items():
            full = os.path.join(self.game, rel)
            if not isinstance(record, dict) or not os.path.isfile(full):
                continue
            st = os.stat(full)
            if record.get("size") == st.st_size and record.get("mod") == int(st.st_mtime):
                if str(record.get("sha256", "")).lower() != self.digest(full, st):
                    violations.append(f"the record of {rel} vouches for other content")
        if final and temps:
            violations.append(f"{temps} temporaries left after the final run")
        return violations, temps, stale, state


def phase_of(lines, stale_present, stale_total, state, removed):
    """Where the run was when it was killed: from the last line printed, refined by the disk."""
    last = lines[-1] if lines else ""
    if 0 < stale_present < stale_total:
        return "stale removal"
    if stale_present == 0 and state is not None and any(r in state for r in removed):
        return "store save after removal"
    if not lines:
        return "start-up"
    if last.startswith("status: Oyun hazır") or last.startswith("detail: Sürüm"):
        return "ready shown"
    if "indiriliyor" in "".join(lines):
        if last.startswith("progress: "):
            done, _, rest = last[len("progress: "):].partition(" / ")
            total = rest.split(" ")[0] + " " + (rest.split(" ")[1] if " " in rest else "")
            if done.strip() == total.strip() and "/sn" not in last:
                return "after download (last-update, stale removal, store save)"
        return "download"
    if "kontrol ediliyor" in "".join(lines) and "Dosyalar" in "".join(lines):
        return "check"
    return "list fetch"


# ---- The update run soak -----------------------------------------------------------------------

def run_update(updater, env):
    return subprocess.run([updater], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def update_soak(args, work):
    rng = random.Random(args.seed)
    tools = os.path.join(args.build, "tools")
    updater = os.path.join(tools, "tarvo2-update")
    print(f"update soak: seed {args.seed}, {args.files} files, limit_rate {args.rate}, {args.kills} kills", flush=True)
    old, new = make_releases(rng, os.path.join(work, "builds"), args.files)
    site = os.path.join(work, "site")
    publish(tools, os.path.join(work, "builds", "old"), os.path.join(site, "old"), "1")
    publish(tools, os.path.join(work, "builds", "new"), os.path.join(site, "new"), "2")
    nginx, port = start_nginx(os.path.join(work, "nginx"), site, args.rate)
    removed = [p for p in old if p not in new]
    try:
        game = os.path.join(work, "game")
        env = dict(os.environ, VUREK2_LAUNCHER_DIR=game)
        env.pop("VUREK2_LAUNCHER_POLL", None)
        env_old = dict(env, VUREK2_LAUNCHER_BASE=f"http://127.0.0.1:{port}/old")
        env_new = dict(env, VUREK2_LAUNCHER_BASE=f"http://127.0.0.1:{port}/new")

        r = run_update(updater, env_old)
        if r.returncode != 0:
            sys.exit("the old release did not install:\n" + r.stdout)
        pristine = os.path.join(work, "pristine")
        shutil.copytree(game, pristine, symlinks=True)
        checker = Checker(game, old, new)

        def restore(source):
            shutil.rmtree(game)
            shutil.copytree(source, game, symlinks=True)

        # Every new file in place and recorded, the removed ones and their records still there:
        # what a run leaves when it dies between the download phase and the stale removal.
        r = run_update(updater, env_new)
        if r.returncode != 0:
            sys.exit("a whole run of the new release failed:\n" + r.stdout)
        prestale = os.path.join(work, "prestale")
        shutil.copytree(game, prestale, symlinks=True)
        with open(os.path.join(pristine, STATE)) as f:
            old_records = json.load(f)
        with open(os.path.join(prestale, STATE)) as f:
            records = json.load(f)
        for p in removed:
            shutil.copy2(os.path.join(pristine, p), os.path.join(prestale, p))
            records[p] = old_records[p]
        with open(os.path.join(prestale, STATE), "w") as f:
            json.dump(records, f, separators=(",", ":"))

        lengths = {}
        for name, source in (("download", pristine), ("stale", prestale)):
            restore(source)
            start = time.monotonic()
            r = run_update(updater, env_new)
            lengths[name] = time.monotonic() - start
            if r.returncode != 0:
                sys.exit("a whole run of the new release failed:\n" + r.stdout)
        print(f"whole run: {lengths['download']:.2f} s from the old install, "
              f"{lengths['stale']:.2f} s with only the stale removal left", flush=True)

        kills = completions = failures = 0
        phases = {}
        violations = []
        temps_seen = 0
        mode = "download"
        restore(pristine)
        while kills < args.kills:
            delay = rng.uniform(0, lengths[mode] * 1.05)
            lines = []
            proc = subprocess.Popen([updater], env=env_new, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
            reader.start()
            time.sleep(delay)
            killed = proc.poll() is None
            if killed:
                proc.send_signal(signal.SIGKILL)
            code = proc.wait()
            reader.join()
            lines = [l.rstrip("\n") for l in lines]
            found, temps, stale, state = checker.check()
            temps_seen += temps > 0
            if killed and code == -signal.SIGKILL:
                kills += 1
                phase = phase_of(lines, stale, len(removed), state, removed)
                phases[phase] = phases.get(phase, 0) + 1
            else:
                completions += 1
                if code != 0:
                    failures += 1
                    violations.append(f"a run ended with {code}: " + (lines[-1] if lines else ""))
            for v in found:
                violations.append(f"after kill {kills} (delay {delay:.3f} s, mode {mode}): {v}")
            if not killed or kills % 10 == 0:
                mode = "download" if rng.random() < 0.6 else "stale"
                restore(pristine if mode == "download" else prestale)
            if kills % 25 == 0 and killed:
                print(f"  {kills} kills, {completions} runs finished, {len(violations)} violations", flush=True)

        r = run_update(updater, env_new)
        found, _, _, _ = Checker(game, old, new).check(final=True)
        if r.returncode != 0:
            found.append(f"the final run ended with {r.returncode}")
        for v in found:
            violations.append("final run: " + v)

        print(f"\nupdate soak: {kills} kills, {completions} runs finished before their kill "
              f"({failures} of them failed)")
        print("kills by phase:")
        for phase, n in sorted(phases.items(), key=lambda item: -item[1]):
            print(f"  {n:5d}  {phase}")
        print(f"checks that found temporaries left by a kill: {temps_seen}; "
              f"temporaries left behind by kills: {len(checker.temporaries)}")
        print(f"final run: exit {r.returncode}")
        print(f"violations: {len(violations)}")
        for v in violations[:30]:
            print("  " + v)
        return len(violations)
    finally:
        nginx.terminate()
        nginx.wait()


# ---- The bundle swap soak ----------------------------------------------------------------------

def make_build(root, name, files):
    bundle = os.path.join(root, name, "Tarvo2.app")
    for i in range(files):
        full = os.path.join(bundle, "Contents", "Resources", f"r{i:03d}.dat")
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write((name * 64 + str(i)).encode() * 20)
    os.makedirs(os.path.join(bundle, "Contents", "MacOS"), exist_ok=True)
    with open(os.path.join(bundle, "Contents", "Resources", "marker"), "w") as f:
        f.write(name)
    program = os.path.join(bundle, "Contents", "MacOS", "tarvo2")
    with open(program, "w") as f:
        f.write(f"#!/bin/sh\necho {name}\n")
    os.chmod(program, 0o755)
    return bundle


def tree_digest(path):
    h = hashlib.sha256()
    for folder, dirs, names in sorted(os.walk(path)):
        dirs.sort()
        for name in sorted(names):
            full = os.path.join(folder, name)
            h.update(os.path.relpath(full, path).encode())
            with open(full, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


def swap_soak(args, work, mode):
    rng = random.Random(args.seed + 1)
    driver = os.path.join(args.build, "tests", "tarvo2-soak-swap")
    root = os.path.join(work, "swap-" + mode)
    a = make_build(root, "A", 60)
    b = make_build(root, "B", 60)
    digests = {"A": tree_digest(a), "B": tree_digest(b)}
    bundle = os.path.join(root, "installed", "Tarvo2.app")
    shutil.copytree(a, bundle)
    kills = 0
    violations = []
    seen = {"A": 0, "B": 0}
    while kills < args.swap_kills:
        proc = subprocess.Popen([driver, bundle, a, b, mode], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(rng.uniform(0, 0.05))
        if proc.poll() is not None:
            violations.append(f"the driver ended by itself ({proc.returncode}): {proc.stderr.read().decode()}")
            break
        proc.kill()
        proc.wait()
        kills += 1
        if not os.path.isdir(bundle):
            violations.append(f"kill {kills}: the bundle path is missing")
            # Put the previous build back by hand, as a person would, so that the loop goes on.
            for leftover in (bundle + ".old", bundle + ".new"):
                if os.path.isdir(leftover) and not os.path.isdir(bundle):
                    os.rename(leftover, bundle)
            if not os.path.isdir(bundle):
                shutil.copytree(a, bundle)
            continue
        try:
            marker = open(os.path.join(bundle, "Contents", "Resources", "marker")).read()
        except OSError:
            marker = "?"
        if marker not in digests or tree_digest(bundle) != digests[marker]:
            violations.append(f"kill {kills}: the bundle is not one whole build (marker {marker!r})")
            continue
        seen[marker] += 1
        out = subprocess.run([os.path.join(bundle, "Contents", "MacOS", "tarvo2")], capture_output=True, text=True)
        if out.returncode != 0 or out.stdout.strip() != marker:
            violations.append(f"kill {kills}: the installed program does not start as build {marker}")
    print(f"\nswap soak ({mode}): {kills} kills; installed build after a kill: A {seen['A']}, B {seen['B']}; "
          f"violations: {len(violations)}")
    for v in violations[:10]:
        print("  " + v)
    return len(violations)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", help="build folder with tools/tarvo2-update, tools/tarvo2-publish, tests/tarvo2-soak-swap")
    parser.add_argument("--kills", type=int, default=200)
    parser.add_argument("--swap-kills", type=int, default=200)
    parser.add_argument("--files", type=int, default=400)
    parser.add_argument("--rate", default="1m", help="nginx limit_rate for the new release")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--skip-update", action="store_true")
    parser.add_argument("--skip-swap", action="store_true")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)

    work = tempfile.mkdtemp(prefix="tarvo2-soak.")
    try:
        bad = 0
        if not args.skip_update:
            bad += update_soak(args, work)
        if not args.skip_swap:
            bad += swap_soak(args, work, "exchange")
            bad += swap_soak(args, work, "rename")
        return 1 if bad else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
