#!/usr/bin/env python3
"""A KoTU hub in Python (the kotu package, bindings/python): it says who joins
and leaves, prints every message a remote plays ("90 3C 64 from
2001:db8::16/4000"), and with --echo plays it back to every connected remote.
The library's own commentary goes to standard error, the events only.

    python3 kotu_host.py [--seconds N] [--echo] [--messages N]

Ends after N seconds (default: runs until Ctrl-C), or after --messages
messages have been received.
"""

import argparse
import sys

import kotu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=None, help="run this long (default: until Ctrl-C)")
    parser.add_argument("--echo", action="store_true", help="play every message back to every remote")
    parser.add_argument("--messages", type=int, default=None, help="end after this many messages")
    args = parser.parse_args()

    hub = kotu.Hub(queue_events=True)
    # The commentary: events only (nothing is formatted per message), to
    # standard error, from the library's threads.
    hub.console_lines_wanted = kotu.LINES_EVENTS
    hub.console_line_callback = lambda stream, kind, line: sys.stderr.write(line)
    received = 0
    with hub:
        # The events arrive here, on this thread, through hub.events.
        for event in hub.events_for(args.seconds if args.seconds is not None else float("inf")):
            if isinstance(event, kotu.Status):
                print("status:", event.text, flush=True)
            elif isinstance(event, kotu.RemoteEvent):
                what = {kotu.REMOTE_JOINED: "joined", kotu.REMOTE_RECONNECTED: "reconnected",
                        kotu.REMOTE_LEFT: "left"}[event.event]
                print("%s %s/%d" % (what, event.address, event.port), flush=True)
            elif isinstance(event, kotu.Midi):
                shown = " ".join("%02X" % b for b in (event.status, event.data1, event.data2) if b >= 0)
                print("%s from %s/%d" % (shown, event.address, event.port), flush=True)
                if args.echo:
                    hub.process_midi_msg(event.status, event.data1, event.data2)
                received += 1
                if args.messages is not None and received >= args.messages:
                    break
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
