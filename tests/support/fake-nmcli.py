#!/usr/bin/python3
# A stand-in for NetworkManager's command-line client, for the dial-up tests.
# Its state lives in $FAKE_NMCLI_DIR:
#   profiles.json  [{"name", "uuid", "type", "device"}]   the connection profiles
#   active.json    {uuid: {"state": "activated", "default": true}}
#   up.json        optional: {"exit": N, "stderr": "..."}, {"block": true} or
#                  {"delay": seconds} before the activation succeeds
# Every call is appended to calls.log as one line, its arguments separated by
# the unit separator (0x1f); for "connection up ... passwd-file F" the file's
# octal mode and its content (newlines as "\n") go to passwd.log the same way. "up" makes the profile active (and the default route), "down"
# removes it. Terse output escapes ":" and "\" as the real client does.
import json
import os
import stat
import sys
import time

state = os.environ["FAKE_NMCLI_DIR"]


def load(name, default):
    try:
        with open(os.path.join(state, name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def save(name, value):
    path = os.path.join(state, name)
    with open(path + ".tmp", "w") as f:
        json.dump(value, f)
    os.replace(path + ".tmp", path)


def append(name, values):
    with open(os.path.join(state, name), "a") as f:
        f.write("\x1f".join(values) + "\n")


def escape(text):
    return text.replace("\\", "\\\\").replace(":", "\\:")


args = sys.argv[1:]
append("calls.log", args)
fields = None
while args and args[0].startswith("-"):
    option = args.pop(0)
    if option in ("-f", "--fields", "-e", "--escape", "-w", "--wait"):
        value = args.pop(0)
        if option in ("-f", "--fields"):
            fields = value.split(",")

profiles = load("profiles.json", [])
active = load("active.json", {})
by_uuid = {p["uuid"]: p for p in profiles}


def column(profile, name):
    info = active.get(profile["uuid"], {})
    return {
        "NAME": profile["name"],
        "UUID": profile["uuid"],
        "TYPE": profile["type"],
        "DEVICE": profile.get("device", "") if info else "",
        "STATE": info.get("state", ""),
        "GENERAL.DEFAULT": "yes" if info.get("default") else "no",
        "GENERAL.DEFAULT6": "no",
    }[name]


if args[:2] == ["connection", "show"]:
    rest = args[2:]
    only_active = "--active" in rest
    rest = [a for a in rest if a != "--active"]
    chosen = profiles
    if only_active:
        chosen = [p for p in profiles if p["uuid"] in active]
    if rest[:1] == ["uuid"]:
        chosen = [p for p in chosen if p["uuid"] == rest[1]]
        if not chosen:
            print("Error: no such connection profile.", file=sys.stderr)
            sys.exit(10)
    for p in chosen:
        print(":".join(escape(column(p, f)) for f in fields))
    sys.exit(0)

if args[:2] == ["connection", "up"]:
    uuid = args[args.index("uuid") + 1]
    if "passwd-file" in args:
        path = args[args.index("passwd-file") + 1]
        with open(path) as f:
            append("passwd.log", [oct(stat.S_IMODE(os.stat(path).st_mode))[2:], f.read().replace("\n", "\\n")])
    script = load("up.json", {})
    if script.get("block"):
        # Stands for an activation that takes long: the test hangs up meanwhile.
        deadline = time.time() + 60
        while time.time() < deadline:
            time.sleep(0.05)
        sys.exit(3)
    if script.get("delay"):
        time.sleep(script["delay"])  # an activation that takes a moment, so a person sees it
    if script.get("exit", 0) != 0:
        print(script.get("stderr", ""), file=sys.stderr)
        sys.exit(script["exit"])
    if uuid not in by_uuid:
        print("Error: unknown connection '%s'." % uuid, file=sys.stderr)
        sys.exit(10)
    for info in active.values():
        info["default"] = False
    active[uuid] = {"state": "activated", "default": True}
    save("active.json", active)
    print("Connection successfully activated (D-Bus active path: /org/freedesktop/NetworkManager/ActiveConnection/7)")
    sys.exit(0)

if args[:2] == ["connection", "down"]:
    uuid = args[args.index("uuid") + 1]
    if uuid not in active:
        print("Error: '%s' is not an active connection." % uuid, file=sys.stderr)
        sys.exit(10)
    del active[uuid]
    save("active.json", active)
    print("Connection successfully deactivated")
    sys.exit(0)

if args[:2] == ["connection", "modify"]:
    sys.exit(0)

print("Error: argument '%s' not understood." % " ".join(args), file=sys.stderr)
sys.exit(2)
