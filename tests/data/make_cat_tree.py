#!/usr/bin/env python3
"""Writes cat-tree/, a storage card's logger/ directory as morvex leaves it
after several runs, and cat-tree.expected/, what morvex-cat prints for it
with the options of the cases below.

    python3 make_cat_tree.py      (rewrites both)

The expected texts come from this script's own list of the entries, not
from morvex-cat: every run in order; in a run the lines of the streams with
times sorted by time (equal times in stream order, each stream in its own
order), then the streams without times one after another.

The runs:
  No.7_20240101000500   threadtime, across New Year's Eve; main rotated
                        twice, a kernel line cut by a rotation
  No.8_20240101080000   brief (no times); no radio or events
  No.9_20240305070809   long; no events
  current files         threadtime; backup.0 of main still being compressed
                        (the original and a .part beside it), events empty
The current run takes its year from the files' modification time, which
git does not keep: the test sets it to 2024-06-10 12:00:00 UTC first.

It writes cat-device/ and cat-device.expected/ too: a device tree pulled
whole (data/logger and storage/sdcard1/logger) whose runs carry the
daemon's time anchors. Boot A began on internal storage (now in
data/logger/last) and went on on the card (its set No.3): one run of two
places. Boot B is the card's current run, with a step of the wall clock in
the middle (an anchor of its own; kernel lines keep the first anchor's
time). Kernel lines are placed by their uptime through the anchor. In the
expected texts "@" stands for the tree's root.
"""
import datetime
import gzip
import os
import random
import re
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.join(HERE, "cat-tree")
EXPECTED = os.path.join(HERE, "cat-tree.expected")

STREAMS = ["main", "radio", "events", "system", "kernel"]
LETTERS = "VDIWEF"
KERNEL_PRIORITY = [7, 7, 7, 6, 5, 4, 4, 3]  # <N> level to logcat priority

PROCS = [("system_server", 512), ("com.example.mail", 1288), ("com.example.maps", 1433),
         ("com.example.chat", 1890), ("surfaceflinger", 221), ("mediaserver", 234)]
TALK = {
    "main": [("ActivityManager", "Start proc {n}:com.example.mail/u0a{m} for service"),
             ("ActivityManager", "Displayed com.example.maps/.MapView: +{n}ms"),
             ("dalvikvm", "GC_CONCURRENT freed {n}K, {m}% free 9876K/16384K, paused 2ms+3ms"),
             ("MailSync", "fetched {m} messages from INBOX in {n} ms"),
             ("Wifi HAL", "scan done: {m} access points")],
    "radio": [("RILJ", "[{n}]> SIGNAL_STRENGTH"), ("GSM", "Poll ServiceState done: lac={n} cid={m}"),
              ("DataConnection", "setup data call done, cid={m} apn=internet")],
    "events": [("am_proc_start", "[0,{n},10045,com.example.mail,service]"), ("battery_level", "[{m},4100,290]")],
    "system": [("PowerManagerService", "Going to sleep due to screen timeout (uid {n})"),
               ("WindowManager", "Changing focus to Window{{{n} u0 Launcher}}"),
               ("BatteryService", "level:{m} scale:100 voltage:{n}")],
}
KERNEL_TALK = [(6, "usb 1-1: new high-speed USB device number {m} using ehci-pci"),
               (4, "lowmemorykiller: Killing 'com.example.chat' ({n}), adj {m}"),
               (3, "mmc1: error -110 whilst initialising SD card"),
               (7, "cpufreq: cpu0 switching to {n} kHz"),
               (6, "wlan0: associated, signal -{m} dBm")]


class Unit:
    """What morvex-cat orders and filters as one: a line with a header, or
    a long entry with its message lines."""

    def __init__(self, stream, key, prio, tag, text):
        self.stream, self.key, self.prio, self.tag, self.text = stream, key, prio, tag, text


def clock(t):
    return "%02d-%02d %02d:%02d:%02d.%03d" % (t.month, t.day, t.hour, t.minute, t.second, t.microsecond // 1000)


def threadtime(t, pid, tid, p, tag, msg):
    return "%s %5d %5d %s %-8s: %s\n" % (clock(t), pid, tid, p, tag, msg)


def brief(pid, p, tag, msg):
    return "%s/%-8s(%5d): %s\n" % (p, tag, pid, msg)


def long_entry(t, pid, tid, p, tag, msg):
    return "[ %s %5d:%5d %s/%-8s ]\n%s\n\n" % (clock(t), pid, tid, p, tag, msg)


def stack_trace(rng):
    lines = ["FATAL EXCEPTION: main", "Process: com.example.mail, PID: 1288",
             "java.lang.IllegalStateException: view not attached to window manager"]
    for _ in range(6):
        lines.append("\tat com.example.mail.ui.MessageList.bind(MessageList.java:%d)" % rng.randrange(20, 900))
    return lines


def make_run(rng, fmt, start, count, streams, kernel_uptime):
    """The units of one run: `count` entries spread over `streams`."""
    units = {s: [] for s in STREAMS}
    t = start
    uptime = kernel_uptime
    traced = False
    for i in range(count):
        t += datetime.timedelta(milliseconds=rng.randrange(0, 900))
        stream = rng.choice([s for s in streams if s != "kernel"])
        name, pid = rng.choice(PROCS)
        tid = pid + rng.randrange(0, 20)
        p = rng.choice("VDDIIIWEF")
        tag, pattern = rng.choice(TALK[stream])
        msg = pattern.format(n=rng.randrange(10, 5000), m=rng.randrange(1, 99))
        lines = [msg]
        if stream == "main" and not traced and i > count // 2:
            traced = True
            p, tag, lines = "E", "AndroidRuntime", stack_trace(rng)
        prio = LETTERS.index(p) + 2
        if fmt == "threadtime":
            for line in lines:
                units[stream].append(Unit(stream, t, prio, tag, threadtime(t, pid, tid, p, tag, line)))
        elif fmt == "brief":
            for line in lines:
                units[stream].append(Unit(stream, None, prio, tag, brief(pid, p, tag, line)))
        else:
            units[stream].append(Unit(stream, t, prio, tag, long_entry(t, pid, tid, p, tag, "\n".join(lines))))
        if "kernel" in streams and rng.random() < 0.3:
            uptime += rng.randrange(1000, 900000)
            level, text = rng.choice(KERNEL_TALK)
            text = text.format(n=rng.randrange(10, 5000), m=rng.randrange(1, 99))
            line = "<%d>[%5d.%06d] %s\n" % (level, uptime // 1000000, uptime % 1000000, text)
            units["kernel"].append(Unit("kernel", None, KERNEL_PRIORITY[level], "kernel", line))
    return units


def gz(text):
    return gzip.compress(text.encode(), compresslevel=5, mtime=0)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def stream_text(units):
    return "".join(u.text for u in units)


def split_text(text, parts):
    """`parts` pieces of about equal size, cut at line ends."""
    pieces, at = [], 0
    for k in range(1, parts):
        cut = text.index("\n", len(text) * k // parts) + 1
        pieces.append(text[at:cut])
        at = cut
    pieces.append(text[at:])
    return pieces


def lay_set(folder, units, main_backups=0, kernel_cut=False):
    d = os.path.join(TREE, folder)
    for s in STREAMS:
        text = stream_text(units[s])
        if not units[s]:
            continue
        if s == "main" and main_backups:
            pieces = split_text(text, main_backups + 1)
            for n, piece in enumerate(pieces[:-1]):
                write(os.path.join(d, "backup.%d.log.main.txt.gz" % (main_backups - 1 - n)), gz(piece))
            text = pieces[-1]
        if s == "kernel" and kernel_cut:
            # the rotation fell in the middle of a line of kernel text
            cut = text.index("\n", len(text) // 2) + 12
            write(os.path.join(d, "backup.0.log.kernel.txt.gz"), gz(text[:cut]))
            text = text[cut:]
        write(os.path.join(d, "log.%s.txt.gz" % s), gz(text))


def lay_current(units):
    d = TREE
    main = split_text(stream_text(units["main"]), 3)
    write(os.path.join(d, "backup.1.log.main.txt.gz"), gz(main[0]))
    # compression of backup 0 at work: the original and the unfinished .gz
    write(os.path.join(d, "backup.0.log.main.txt"), main[1])
    write(os.path.join(d, "backup.0.log.main.txt.part"), gz(main[1])[:40])
    write(os.path.join(d, "log.main.txt"), main[2])
    for s in STREAMS[1:]:
        write(os.path.join(d, "log.%s.txt" % s), stream_text(units[s]))


# --- what morvex-cat prints ----------------------------------------------------

def ordered(units):
    timed, untimed = [], []
    for idx, s in enumerate(STREAMS):
        for pos, u in enumerate(units[s]):
            (timed if u.key is not None else untimed).append((u.key, idx, pos, u))
    timed.sort(key=lambda e: e[:3])
    return [e[3] for e in timed] + [e[3] for e in untimed]


def key_of(text, year):
    return datetime.datetime.strptime("%d-%s" % (year, text), "%Y-%m-%d %H:%M:%S.%f")


class Case:
    def __init__(self, name, args, runs=None, streams=None, passes=lambda u, run: True):
        self.name, self.args, self.runs, self.streams, self.passes = name, args, runs, streams, passes


def priority_rule(rules, default):
    return lambda u, run: u.prio >= rules.get(u.tag, default)


def in_range(since, until):
    # the year of a time without one: as a line of the run would have it
    def passes(u, run):
        if u.key is None:
            return False
        ref = run["ref"]
        def year(month):
            return ref.year - 1 if month > ref.month else ref.year
        lo = key_of(since, year(int(since[:2])))
        hi = key_of(until, year(int(until[:2])))
        return lo <= u.key <= hi
    return passes


def grep(pattern):
    return lambda u, run: re.search(pattern, u.text.rstrip("\n"), re.M) is not None


def size_text(n):
    if n < 1024:
        return "%d B" % n
    v, unit = n / 1024.0, 0
    units = ["KiB", "MiB", "GiB", "TiB"]
    while v >= 1024 and unit + 1 < len(units):
        v, unit = v / 1024.0, unit + 1
    return "%.1f %s" % (v, units[unit])


def listing(runs):
    out = "%-8s %-23s  %-23s  %10s  %7s  %s\n" % ("RUN", "FIRST", "LAST", "SIZE", "STREAMS", "FOLDER")
    for run in runs:
        keys = [u.key for s in STREAMS for u in run["units"][s] if u.key is not None]
        first = keys and min(keys).strftime("%Y-%m-%d %H:%M:%S.%f")[:-3] or "-"
        last = keys and max(keys).strftime("%Y-%m-%d %H:%M:%S.%f")[:-3] or "-"
        folder = run["folder"] or "."
        d = os.path.join(TREE, run["folder"])
        size = sum(os.path.getsize(os.path.join(d, f)) for f in os.listdir(d)
                   if os.path.isfile(os.path.join(d, f)) and f.startswith(("log.", "backup.")) and
                   not f.endswith(".part"))
        streams = sum(1 for s in STREAMS if run["units"][s] and stream_text(run["units"][s]))
        out += "%-8s %-23s  %-23s  %10s  %7d  %s\n" % (run["name"], first, last, size_text(size), streams, folder)
    return out


def main():
    shutil.rmtree(TREE, ignore_errors=True)
    shutil.rmtree(EXPECTED, ignore_errors=True)
    rng = random.Random(20240101)
    all_five = STREAMS
    runs = [
        {"name": "7", "folder": "No.7_20240101000500", "ref": datetime.datetime(2024, 1, 1, 0, 5),
         "units": make_run(rng, "threadtime", datetime.datetime(2023, 12, 31, 23, 58, 30), 260, all_five, 3000000)},
        {"name": "8", "folder": "No.8_20240101080000", "ref": datetime.datetime(2024, 1, 1, 8, 0),
         "units": make_run(rng, "brief", datetime.datetime(2024, 1, 1, 7, 0), 40, ["main", "system", "kernel"],
                           2500000)},
        {"name": "9", "folder": "No.9_20240305070809", "ref": datetime.datetime(2024, 3, 5, 7, 8, 9),
         "units": make_run(rng, "long", datetime.datetime(2024, 3, 5, 6, 0), 30, ["main", "radio", "system", "kernel"],
                           2800000)},
        {"name": "current", "folder": "", "ref": datetime.datetime(2024, 6, 10, 12, 0),
         "units": make_run(rng, "threadtime", datetime.datetime(2024, 6, 10, 9, 0), 120,
                           ["main", "radio", "system", "kernel"], 3100000)},
    ]
    lay_set(runs[0]["folder"], runs[0]["units"], main_backups=2, kernel_cut=True)
    lay_set(runs[1]["folder"], runs[1]["units"])
    lay_set(runs[2]["folder"], runs[2]["units"])
    lay_current(runs[3]["units"])

    cases = [
        Case("all", ["@"]),
        Case("main", ["@", "main"], streams=["main"]),
        Case("run7_radio_events", ["--run", "7", "-b", "radio,events", "@"], runs=["7"], streams=["radio", "events"]),
        Case("warnings", ["@", "*:W"], passes=priority_rule({}, 5)),
        Case("activity_manager", ["-s", "@", "ActivityManager:I"],
             passes=priority_rule({"ActivityManager": 4}, 9)),
        Case("kernel_errors", ["-b", "kernel", "@", "kernel:E"], streams=["kernel"], passes=priority_rule({}, 6)),
        Case("new_years_eve", ["--since", "12-31 23:59:30", "--until", "01-01 00:01:00.000", "@"],
             passes=in_range("12-31 23:59:30.000", "01-01 00:01:00.000")),
        Case("grep", ["--grep", "FATAL EXCEPTION|MessageList\\.java|cid=1[0-9]", "@"],
             passes=grep(r"FATAL EXCEPTION|MessageList\.java|cid=1[0-9]")),
        Case("last_two_runs", ["--run", "current", "--run", "9", "@"], runs=["9", "current"]),
    ]
    os.makedirs(EXPECTED)
    for c in cases:
        text = ""
        for run in runs:
            if c.runs is not None and run["name"] not in c.runs:
                continue
            units = {s: (run["units"][s] if c.streams is None or s in c.streams else []) for s in STREAMS}
            if c.args[-1:] == ["main"]:
                # one stream: its files one after another, exactly
                text += stream_text(units["main"])
                continue
            run_text = "".join(u.text for u in ordered(units) if c.passes(u, run))
            if run_text:
                # where a run begins, as the reader marks it
                label = run["name"] if run["name"] in ("current", "last") else "No." + run["name"]
                text += "--------- run %s ---------\n" % label + run_text
        write(os.path.join(EXPECTED, c.name + ".out"), text)
        write(os.path.join(EXPECTED, c.name + ".args"), "\n".join(c.args) + "\n")
    write(os.path.join(EXPECTED, "list.out"), listing(runs))
    write(os.path.join(EXPECTED, "list.args"), "--list\n@\n")


# --- the device tree -------------------------------------------------------------

DEVICE = os.path.join(HERE, "cat-device")
DEVICE_EXPECTED = os.path.join(HERE, "cat-device.expected")
OFFSET = datetime.timedelta(hours=1)  # the device's zone: +01:00, CET


def anchor_unit(t, boot, uptime, reason):
    text = ("time anchor: boot_id=%s wall=%s.%06d+01:00 zone=CET uptime=%d.%06d clock=boottime reason=%s" %
            (boot, t.strftime("%Y-%m-%dT%H:%M:%S"), t.microsecond, uptime // 1000000, uptime % 1000000, reason))
    return Unit("main", t, 4, "morvex", threadtime(t, 701, 701, "I", "morvex", text))


def anchored_run(rng, boot, start, uptime0, count, reason, step_at=None):
    """Threadtime units of one part of a boot, its first line an anchor at
    `start` (uptime `uptime0`, microseconds); kernel lines timed by it."""
    units = make_run(rng, "threadtime", start, count, STREAMS, uptime0)
    for u in units["kernel"]:
        m = re.match(r"<\d+>\[ *(\d+)\.(\d{6})\]", u.text)
        up = int(m.group(1)) * 1000000 + int(m.group(2))
        u.key = start + datetime.timedelta(microseconds=up - uptime0)
        u.key = u.key.replace(microsecond=u.key.microsecond // 1000 * 1000)
    units["main"].insert(0, anchor_unit(start, boot, uptime0, reason))
    if step_at is not None:
        step_at = len(units["main"]) // 2
        # the wall clock set an hour on: the lines after it say so, and an
        # anchor ties the new wall time to the uptime
        shifted = []
        for u in units["main"][step_at:]:
            t = u.key + datetime.timedelta(hours=1)
            shifted.append(Unit("main", t, u.prio, u.tag, clock(t) + u.text[len(clock(u.key)):]))
        # as the line after it, so that main stays in time order
        step_t = units["main"][step_at].key + datetime.timedelta(hours=1)
        up = uptime0 + int((units["main"][step_at].key - start).total_seconds() * 1000000)
        units["main"] = units["main"][:step_at] + [anchor_unit(step_t, boot, up, "clock-step")] + shifted
    return units


def lay_plain(d, units, compressed):
    for s in STREAMS:
        if units[s]:
            text = stream_text(units[s])
            write(os.path.join(d, "log.%s.txt%s" % (s, ".gz" if compressed else "")), gz(text) if compressed else text)


def device_main():
    shutil.rmtree(DEVICE, ignore_errors=True)
    shutil.rmtree(DEVICE_EXPECTED, ignore_errors=True)
    rng = random.Random(20261221)
    boot_a, boot_b = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "f0e1d2c3-b4a5-4968-8776-65544332a110"
    internal = os.path.join(DEVICE, "data", "logger")
    card = os.path.join(DEVICE, "storage", "sdcard1", "logger")
    a1 = anchored_run(rng, boot_a, datetime.datetime(2026, 12, 21, 5, 0, 0), 10000000, 60, "start")
    a2 = anchored_run(rng, boot_a, datetime.datetime(2026, 12, 21, 5, 1, 0), 70000000, 60, "move")
    b = anchored_run(rng, boot_b, datetime.datetime(2026, 12, 21, 6, 0, 0), 5000000, 80, "start", step_at=True)
    lay_plain(os.path.join(internal, "last"), a1, True)
    lay_plain(os.path.join(card, "No.3_20261221060500"), a2, True)
    lay_plain(card, b, False)
    boots = [("last (@/data/logger) + No.3 (@/storage/sdcard1/logger)", boot_a, [a1, a2]),
             ("current (@/storage/sdcard1/logger)", boot_b, [b])]

    def ordered_boot(parts):
        merged = []
        for pi, units in enumerate(parts):
            for si, s in enumerate(STREAMS):
                for pos, u in enumerate(units[s]):
                    merged.append((u.key, pi, si, pos, u))
        merged.sort(key=lambda e: e[:4])
        return [e[4] for e in merged]

    def separator(name, boot, parts):
        first = parts[0]["main"][0].key
        return "--------- run %s \u00b7 boot %s\u2026 \u00b7 %s +0100 ---------\n" % (
            name, boot[:8], first.strftime("%Y-%m-%d %H:%M:%S"))

    cases = [
        Case("device", ["@"]),
        Case("kernel_errors", ["-b", "kernel", "@", "kernel:E"], streams=["kernel"], passes=priority_rule({}, 6)),
        Case("since_utc", ["--since", "2026-12-21T04:01:30Z", "--until", "2026-12-21T04:02:00Z", "@"],
             passes=lambda u, run: datetime.datetime(2026, 12, 21, 5, 1, 30) <= u.key <=
             datetime.datetime(2026, 12, 21, 5, 2, 0)),
    ]
    os.makedirs(DEVICE_EXPECTED)
    for c in cases:
        text = ""
        for name, boot, parts in boots:
            run_text = "".join(u.text for u in ordered_boot(parts)
                               if (c.streams is None or u.stream in c.streams) and c.passes(u, None))
            if run_text:
                text += separator(name, boot, parts) + run_text
        write(os.path.join(DEVICE_EXPECTED, c.name + ".out"), text)
        write(os.path.join(DEVICE_EXPECTED, c.name + ".args"), "\n".join(c.args) + "\n")


main()
device_main()
