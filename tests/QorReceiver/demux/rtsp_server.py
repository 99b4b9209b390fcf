#!/usr/bin/python3
# A small RTSP server for the player tests: H.264 test pictures (and AAC
# tone) at rtsp://127.0.0.1:<port>/<path>, live, on loopback only. Ends by
# itself after <seconds>, so a test that dies never leaves it running.
#
# usage: rtsp_server.py <port> <path> <seconds> [<width> <height>]
# Run with Debian's /usr/bin/python3, where the GStreamer bindings live.
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    if len(sys.argv) < 4:
        sys.stderr.write("usage: rtsp_server.py <port> <path> <seconds> [<width> <height>]\n")
        return 2
    port = int(sys.argv[1])
    path = "/" + sys.argv[2].lstrip("/")
    seconds = max(1, int(sys.argv[3]))
    width = int(sys.argv[4]) if len(sys.argv) > 4 else 160
    height = int(sys.argv[5]) if len(sys.argv) > 5 else 90

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( videotestsrc is-live=true pattern=ball "
        f"! video/x-raw,width={width},height={height},framerate=25/1 "
        "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 "
        "! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=1 "
        "audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=44100,channels=1 "
        "! voaacenc ! rtpmp4gpay name=pay1 pt=97 )"
    )
    factory.set_shared(True)
    server.get_mount_points().add_factory(path, factory)
    if server.attach(None) == 0:
        sys.stderr.write("rtsp_server: cannot listen on 127.0.0.1:%d\n" % port)
        return 1
    loop = GLib.MainLoop()
    GLib.timeout_add_seconds(seconds, loop.quit)
    print("rtsp_server: rtsp://127.0.0.1:%d%s" % (port, path), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
