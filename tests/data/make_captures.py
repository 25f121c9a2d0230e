#!/usr/bin/env python3
"""Writes the logcat captures of this directory: made-up traffic of a phone,
printed as logcat prints it, for the replay tests.

    python3 make_captures.py      (rewrites threadtime.txt, brief.txt, radio.txt)

The output is fixed by the seeds below; edit this script, not the captures.
"""
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))

PROCS = [
    ("system_server", 512), ("com.example.mail", 1288), ("com.example.maps", 1433),
    ("com.example.music", 1502), ("com.example.chat", 1890), ("surfaceflinger", 221),
    ("mediaserver", 234), ("netd", 187), ("com.example.notes", 2150), ("wpa_supplicant", 611),
]

TALK = [
    ("ActivityManager", "Start proc {n}:com.example.mail/u0a{m} for service"),
    ("ActivityManager", "Displayed com.example.maps/.MapView: +{n}ms"),
    ("PowerManagerService", "Going to sleep due to screen timeout (uid {n})"),
    ("WindowManager", "Changing focus from Window{{{m} u0 Keyguard}} to Window{{{n} u0 Launcher}}"),
    ("dalvikvm", "GC_CONCURRENT freed {n}K, {m}% free 9876K/16384K, paused 2ms+3ms"),
    ("MailSync", "fetched {m} messages from INBOX in {n} ms"),
    ("ChatClient", "socket reconnected after {m} attempts"),
    ("AudioFlinger", "write blocked for {n} msecs, {m} delayed writes"),
    ("Wifi HAL", "scan done: {m} access points"),
    ("NotesDb", "checkpoint: {n} frames written"),
    ("BatteryService", "level:{m} scale:100 voltage:{n}"),
    ("libEGL", "loaded /vendor/lib/egl/libGLES_example.so"),
    ("ConnectivityService", "network {m} validated, score {n}"),
    ("InputDispatcher", "Dropping event because there is no touched window"),
    ("StorageNotification", "Media {{/storage/sdcard1}} state changed from {{unmounted}} -> {{checking}}"),
    ("MusicPlayback", "position {n} of {m}000 ms"),
]

FRAMES = [
    "ui.MessageList.bind", "ui.MessageList.onScroll", "data.FolderCache.load", "data.Store.query",
    "net.SyncTask.run", "app.MainActivity.onResume", "util.Json.parseValue", "app.Router.dispatch",
]


def threadtime(t_ms, pid, tid, prio, tag, msg):
    sec = t_ms // 1000
    stamp = "03-%02d %02d:%02d:%02d.%03d" % (5 + sec // 86400, sec // 3600 % 24, sec // 60 % 60, sec % 60, t_ms % 1000)
    return "%s %5d %5d %s %-8s: %s" % (stamp, pid, tid, prio, tag, msg)


def brief(pid, prio, tag, msg):
    return "%s/%-8s(%5d): %s" % (prio, tag, pid, msg)


def talk(rng):
    tag, pattern = rng.choice(TALK)
    return tag, pattern.format(n=rng.randrange(10, 5000), m=rng.randrange(1, 99))


def stack_trace(rng, package):
    lines = ["FATAL EXCEPTION: main", "Process: %s, PID: %d" % (package, rng.randrange(1000, 3000)),
             "java.lang.IllegalStateException: view not attached to window manager"]
    for _ in range(40):
        frame = rng.choice(FRAMES)
        lines.append("\tat %s.%s(%s.java:%d)" % (package, frame, frame.split(".")[-2], rng.randrange(20, 900)))
    return lines


def make_threadtime():
    rng = random.Random(20240305)
    out = ["--------- beginning of main"]
    t = (7 * 3600 + 8 * 60 + 9) * 1000
    traces = 0
    dumped = False
    while len(out) < 200:
        t += rng.randrange(0, 120)
        name, pid = rng.choice(PROCS)
        tid = pid if rng.random() < 0.4 else pid + rng.randrange(1, 40)
        prio = rng.choice("VDDIIIWEF")
        if len(out) >= (60, 140, 999)[traces]:
            traces += 1
            for line in stack_trace(rng, "com.example.mail"):
                out.append(threadtime(t, pid, tid, "E", "AndroidRuntime", line))
            continue
        if len(out) >= 110 and not dumped:
            dumped = True
            out.append("--------- beginning of system")
            out.append(threadtime(t, 512, 530, "I", "dumpsys", "== battery =="))
            out.append(threadtime(t, 512, 530, "I", "dumpsys", "level: 80"))
            out.append(threadtime(t, 512, 530, "I", "dumpsys", ""))
            out.append(threadtime(t, 512, 530, "I", "dumpsys", "health: good"))
            continue
        tag, msg = talk(rng)
        out.append(threadtime(t, pid, tid, prio, tag, msg))
    return out


def make_brief():
    rng = random.Random(7)
    out = ["--------- beginning of main"]
    while len(out) < 60:
        name, pid = rng.choice(PROCS)
        tag, msg = talk(rng)
        out.append(brief(pid, rng.choice("VDIWEF"), tag, msg))
    out.append(brief(1288, "W", "Tag(with)parens", "a tag that holds parentheses"))
    out.append(brief(1288, "I", "Empty", ""))
    return out


def make_radio():
    rng = random.Random(198)
    out = ["--------- beginning of radio"]
    t = (9 * 3600) * 1000
    for i in range(40):
        t += rng.randrange(5, 400)
        tid = 198 + rng.randrange(0, 8)
        kind = rng.randrange(4)
        if kind == 0:
            out.append(threadtime(t, 198, tid, "D", "RILJ", "[%04d]> SIGNAL_STRENGTH" % (3000 + i)))
        elif kind == 1:
            out.append(threadtime(t, 198, tid, "D", "RILJ", "[%04d]< SIGNAL_STRENGTH {%d, %d, -1}" % (3000 + i, rng.randrange(2, 31), rng.randrange(0, 7))))
        elif kind == 2:
            out.append(threadtime(t, 803, 803 + rng.randrange(0, 5), "D", "GSM", "Poll ServiceState done: lac=%d cid=%d" % (rng.randrange(100, 999), rng.randrange(1000, 99999))))
        else:
            out.append(threadtime(t, 803, 820, "I", "DataConnection", "setup data call done, cid=%d apn=internet" % rng.randrange(1, 4)))
    return out


for name, lines in (("threadtime.txt", make_threadtime()), ("brief.txt", make_brief()), ("radio.txt", make_radio())):
    with open(os.path.join(HERE, name), "w") as f:
        f.write("\n".join(lines) + "\n")
