#!/usr/bin/env python3
"""Fuzz campaigns over the libFuzzer targets of a fuzz build (tools/dev.sh fuzz).

  tools/fuzz.py run BUILD MINUTES [TARGET...]   run each target (all when none named) for
                                                MINUTES, two at a time, and print a table
  tools/fuzz.py merge BUILD [TARGET...]         add to each target's seed corpus few inputs
                                                its campaigns found that bring new coverage

A campaign keeps what it finds in BUILD/campaign/TARGET (reused by the next run, so runs
add up) and writes crashing inputs to BUILD/findings/TARGET/. Each run adds its executions
and the CPU and wall time its targets got to BUILD/findings/totals.json, and the table
shows those totals beside the run's own figures (on a shared machine the CPU time, not the
wall time, says how much fuzzing a target had). NICE=N runs the targets at that niceness.
The seed corpus in the source tree (TARGET.corpus beside the target's source, replayed by
the test command) is only read by `run`; `merge` keeps the seeds there and adds the
campaign's inputs that reach coverage the seeds do not. A libFuzzer dictionary TARGET.dict
beside the seed corpus is used by `run` when it exists.
"""

import concurrent.futures
import fcntl
import json
import os
import re
import subprocess
import sys
import time

MAX_LEN = "-max_len=4096"
INPUT_LIMIT_S = 60


def targets(build):
    """{name: (executable, seed corpus or None)} from the fuzz build's CTest entries."""
    out = subprocess.run(["ctest", "--show-only=json-v1", "-L", "fuzz"], cwd=build, check=True,
                         capture_output=True, text=True).stdout
    found = {}
    for t in json.loads(out)["tests"]:
        if "command" not in t:  # the target's executable is not built
            continue
        env = next((p["value"] for p in t.get("properties", []) if p["name"] == "ENVIRONMENT"), [])
        seed = next((e.split("=", 1)[1] for e in env if e.startswith("ND_SEED_CORPUS=")), None)
        found[t["name"]] = (t["command"][0], seed)
    return found


def pick(all_targets, names):
    unknown = [n for n in names if n not in all_targets]
    if unknown:
        sys.exit(f"unknown fuzz targets: {' '.join(unknown)} (have: {' '.join(sorted(all_targets))})")
    return {n: all_targets[n] for n in (names or sorted(all_targets))}


def existing(seed):
    return seed if seed and os.path.isdir(seed) else None


def corpus_size(folder):
    files = os.listdir(folder) if os.path.isdir(folder) else []
    return len(files), sum(os.path.getsize(os.path.join(folder, f)) for f in files)


def run_one(build, name, exe, seed, seconds):
    corpus = os.path.join(build, "campaign", name)
    findings = os.path.join(build, "findings", name)
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(findings, exist_ok=True)
    # libFuzzer's per-input limit counts wall time: on a busy machine (or at NICE=19) a
    # process can wait seconds for a core, and a tighter limit reports a "timeout" that
    # the input alone does not have. Every input here takes milliseconds, so a minute
    # still catches a hang and no longer a wait (the same for the "slow unit" report).
    argv = [exe, f"-max_total_time={seconds}", MAX_LEN, "-print_final_stats=1", f"-timeout={INPUT_LIMIT_S}",
            f"-report_slow_units={INPUT_LIMIT_S}", "-rss_limit_mb=2048", f"-artifact_prefix={findings}/"]
    # A dictionary beside the seed corpus (TARGET.dict) gives the mutator the tokens of
    # the format (header names, protocol ids, field tags).
    if seed and os.path.isfile(seed[:-len(".corpus")] + ".dict"):
        argv.append(f"-dict={seed[:-len('.corpus')]}.dict")
    argv += [corpus] + ([seed] if existing(seed) else [])
    nice = int(os.environ.get("NICE", "0"))
    log_path = os.path.join(build, "findings", f"{name}.log")
    start = time.monotonic()
    # The whole run is bounded: the target's own limit plus a margin for loading and
    # the final statistics. wait4 gives the CPU time of this target alone.
    with open(log_path, "w") as log_file:
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=log_file,
                                preexec_fn=(lambda: os.nice(nice)) if nice else None)
        deadline = start + seconds + 300
        status, usage = None, None
        while status is None:
            pid, wstatus, ru = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                status, usage = os.waitstatus_to_exitcode(wstatus), ru
                proc.returncode = status
            elif time.monotonic() > deadline:
                proc.kill()
                _, wstatus, usage = os.wait4(proc.pid, 0)
                proc.returncode = status = "hung"
            else:
                time.sleep(0.5)
    wall = time.monotonic() - start
    with open(log_path, errors="replace") as f:
        log = f.read()
    execs = re.findall(r"stat::number_of_executed_units:\s*(\d+)", log)
    cov = re.findall(r"\bcov: (\d+) ft: (\d+)", log)
    files, size = corpus_size(corpus)
    return {
        "target": name,
        "executions": int(execs[-1]) if execs else 0,
        "coverage": int(cov[-1][0]) if cov else 0,
        "features": int(cov[-1][1]) if cov else 0,
        "corpus": files,
        "corpus_bytes": size,
        "findings": sorted(os.listdir(findings)),
        "status": status,
        "wall": wall,
        "cpu": (usage.ru_utime + usage.ru_stime) if usage else 0.0,
    }


def add_to_totals(build, rows):
    path = os.path.join(build, "findings", "totals.json")
    # Runs of other targets may end at the same time (two campaigns side by side): the
    # read, add and write happen under a lock so that no run's figures are lost.
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        totals = {}
        if os.path.exists(path):
            with open(path) as f:
                totals = json.load(f)
        for r in rows:
            t = totals.setdefault(r["target"], {"executions": 0, "cpu": 0.0, "wall": 0.0, "runs": 0})
            t["executions"] += r["executions"]
            t["cpu"] += r["cpu"]
            t["wall"] += r["wall"]
            t["runs"] += 1
        with open(path + ".new", "w") as f:
            json.dump(totals, f, indent=1, sort_keys=True)
        os.replace(path + ".new", path)
    return totals


def mins(seconds):
    return f"{seconds / 60:.1f}"


def cmd_run(build, minutes, names):
    chosen = pick(targets(build), names)
    seconds = max(1, int(float(minutes) * 60))
    jobs = int(os.environ.get("JOBS", os.cpu_count() or 2))
    rows = []
    totals = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(run_one, build, n, exe, seed, seconds) for n, (exe, seed) in chosen.items()]
        for fut in concurrent.futures.as_completed(futures):
            row = fut.result()
            rows.append(row)
            # Counted as soon as the run ends: a run whose report cannot be printed (the
            # reader of a pipe gone) or a later run that is interrupted loses nothing.
            totals = add_to_totals(build, [row])
            print(f"done {row['target']}: {row['executions']} executions, {len(row['findings'])} findings",
                  file=sys.stderr, flush=True)
    rows.sort(key=lambda r: r["target"])
    print("| target | executions | coverage (edges) | features | corpus (files / bytes) | findings "
          "| wall / CPU min | total executions | total CPU min |")
    print("|---|---:|---:|---:|---:|---|---:|---:|---:|")
    for r in rows:
        found = ", ".join(r["findings"]) or "none"
        if r["status"] not in (0, 1) and not r["findings"]:
            found = f"exit {r['status']} (see {build}/findings/{r['target']}.log)"
        t = totals[r["target"]]
        print(f"| {r['target']} | {r['executions']:,} | {r['coverage']} | {r['features']} "
              f"| {r['corpus']} / {r['corpus_bytes']:,} | {found} | {mins(r['wall'])} / {mins(r['cpu'])} "
              f"| {t['executions']:,} | {mins(t['cpu'])} |")
    with open(os.path.join(build, "findings", "last-run.json"), "w") as f:
        json.dump(rows, f, indent=1)
    return 1 if any(r["findings"] for r in rows) else 0


def cmd_merge(build, names):
    chosen = pick(targets(build), names)
    for name, (exe, seed) in chosen.items():
        corpus = os.path.join(build, "campaign", name)
        if not seed:
            print(f"{name}: no seed corpus location known", file=sys.stderr)
            continue
        os.makedirs(seed, exist_ok=True)
        before = len(os.listdir(seed))
        # libFuzzer keeps every input already in the first folder (the named seeds stay as
        # they are) and adds campaign inputs that bring new coverage, chosen as a greedy
        # set cover of their features (about half the files of a plain -merge=1).
        if os.path.isdir(corpus):
            subprocess.run(["nice", "-n", os.environ.get("NICE", "0"), exe, "-set_cover_merge=1", MAX_LEN, seed,
                            corpus], check=True, capture_output=True)
        size = sum(os.path.getsize(os.path.join(seed, f)) for f in os.listdir(seed))
        print(f"{name}: {before} -> {len(os.listdir(seed))} inputs, {size} bytes")
    return 0


def main(argv):
    if len(argv) >= 3 and argv[0] == "run":
        return cmd_run(argv[1], argv[2], argv[3:])
    if len(argv) >= 2 and argv[0] == "merge":
        return cmd_merge(argv[1], argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
