#!/usr/bin/python3
"""A GStreamer RTSP server for the RTSP input tests.

Serves one endless test stream (a moving picture, 320x240 at 25 fps, a key frame every 25 frames,
no B-frames, and optionally a sine tone as AAC) on 127.0.0.1, sent in real time. Once it listens
it prints "READY <port>" on standard output; with --port 0 the system picks the port.

The pictures and the tone are made and encoded ahead of the time they are sent (the sources are
not live; the server's sinks pace the stream to the clock), so an encoder that waits for the
processor on a loaded machine only eats into that lead: the stream still goes out on time, audio
and video together, as a camera's does. Encoded live, the video fell seconds behind the audio.

Run it with the system's Python (/usr/bin/python3), which has the GObject bindings.

  --video h264|h265      the video codec
  --no-audio             video only (AAC audio by default)
  --slices N             H.264 slices per picture
  --params stap|sdp      H.264 parameter sets in-band before each key frame, aggregated into
                         STAP-A packets, or only in the SDP (sprop-parameter-sets)
  --transport tcp|udp|any  the lower transports the server offers
  --auth none|basic|digest  with --user and --password
  --path /live           the mount path
"""

import argparse
import os
import signal
import socket
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

WIDTH, HEIGHT, FPS, GOP = 320, 240, 25, 25


# What each branch may encode ahead of the clock: the stream goes out on time while an encoder
# waits no longer than this for the processor.
LEAD = "queue max-size-buffers=0 max-size-bytes=0 max-size-time=3000000000"


def video_branch(args):
    src = (
        f"videotestsrc is-live=false pattern=ball ! "
        f"video/x-raw,format=I420,width={WIDTH},height={HEIGHT},framerate={FPS}/1 ! "
    )
    if args.video == "h265":
        # x265 repeats VPS/SPS/PPS before every key frame; they reach the client in-band.
        return src + (
            f"x265enc speed-preset=ultrafast tune=zerolatency key-int-max={GOP} bitrate=300 "
            f'option-string="bframes=0:repeat-headers=1" ! video/x-h265,stream-format=byte-stream ! '
            f"{LEAD} ! h265parse ! rtph265pay name=pay0 pt=96 config-interval=-1 aggregate-mode=zero-latency"
        )
    # threads=1 keeps x264 from cutting pictures into slices of its own. In-band, x264 writes the
    # parameter sets before every key frame itself and the payloader aggregates them with the
    # picture's first slice (letting the payloader insert them too would put copies between the
    # slices of a multi-slice picture).
    repeat = 0 if args.params == "sdp" else 1
    enc = (
        f"x264enc speed-preset=ultrafast threads=1 bframes=0 key-int-max={GOP} bitrate=300 "
        f'rc-lookahead=0 sync-lookahead=0 option-string="slices={args.slices}:repeat-headers={repeat}"'
    )
    if args.params == "sdp":
        # avc output carries the parameter sets in codec_data only; the payloader puts them in
        # the SDP and never in-band.
        return src + enc + (
            f" ! video/x-h264,stream-format=avc,alignment=au ! {LEAD} ! "
            "rtph264pay name=pay0 pt=96 config-interval=0"
        )
    return src + enc + (
        f" ! video/x-h264,stream-format=byte-stream,alignment=au ! {LEAD} ! h264parse config-interval=0 ! "
        "rtph264pay name=pay0 pt=96 config-interval=0 aggregate-mode=zero-latency"
    )


def audio_branch():
    return (
        "audiotestsrc is-live=false wave=sine freq=440 samplesperbuffer=1024 ! "
        "audio/x-raw,rate=48000,channels=2 ! audioconvert ! audioresample ! "
        f"voaacenc bitrate=64000 ! {LEAD} ! rtpmp4gpay name=pay1 pt=97"
    )


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--path", default="/live")
    p.add_argument("--video", choices=["h264", "h265"], default="h264")
    p.add_argument("--no-audio", action="store_true")
    p.add_argument("--slices", type=int, default=1)
    p.add_argument("--params", choices=["stap", "sdp"], default="stap")
    p.add_argument("--transport", choices=["tcp", "udp", "any"], default="any")
    p.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    p.add_argument("--user", default="user")
    p.add_argument("--password", default="secret")
    args = p.parse_args()

    # Keep the lead above on a loaded machine: take a higher priority where we may (root), and
    # carry on as we are where we may not.
    try:
        os.setpriority(os.PRIO_PROCESS, 0, -10)
    except OSError:
        pass

    Gst.init(None)
    launch = "( " + video_branch(args)
    if not args.no_audio:
        launch += " " + audio_branch()
    launch += " )"

    server = GstRtspServer.RTSPServer.new()

    factory = GstRtspServer.RTSPMediaFactory.new()
    factory.set_launch(launch)
    factory.set_shared(False)
    protocols = {
        "tcp": GstRtsp.RTSPLowerTrans.TCP,
        "udp": GstRtsp.RTSPLowerTrans.UDP,
        "any": GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP,
    }[args.transport]
    factory.set_protocols(protocols)

    if args.auth != "none":
        auth = GstRtspServer.RTSPAuth.new()
        token = GstRtspServer.RTSPToken.new()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "viewer")
        if args.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(args.user, args.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)
        factory.add_role_from_structure(
            Gst.Structure.from_string(
                "viewer, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"
            )[0]
        )

    server.get_mount_points().add_factory(args.path, factory)

    # The listening socket is made here rather than by the server, with SO_REUSEADDR: a server
    # restarted on the port of one that was killed mid-stream must be able to bind at once,
    # while the connections of the old one linger in TIME_WAIT.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", args.port))
    except OSError as e:
        print(f"cannot listen on port {args.port}: {e}", file=sys.stderr)
        sys.exit(1)
    listener.listen(16)
    port = listener.getsockname()[1]
    gsocket = Gio.Socket.new_from_fd(listener.detach())
    GLib.unix_fd_add_full(
        GLib.PRIORITY_DEFAULT, gsocket.get_fd(), GLib.IOCondition.IN, lambda _fd, cond: GstRtspServer.RTSPServer.io_func(gsocket, cond, server),
    )

    loop = GLib.MainLoop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print(f"READY {port}", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
