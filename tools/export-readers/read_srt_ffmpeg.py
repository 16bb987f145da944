"""read_srt_ffmpeg.py FILE: the SubRip file as FFmpeg's SubRip demuxer reads it (through
ffprobe's packet dump), as a JSON array of {"start", "end", "text"} with times in ms, in
the demuxer's order. Bytes that are not UTF-8 fail."""
import json
import subprocess
import sys

probe = subprocess.run(
    ["ffprobe", "-v", "error", "-f", "srt", "-show_packets", "-show_data", "-of", "json",
     sys.argv[1]],
    check=True, capture_output=True)
if probe.stderr:
    sys.exit("ffprobe: " + probe.stderr.decode("utf-8", "replace"))


def payload(dump):
    # Lines of "OFFSET: " and up to 16 bytes as hex digit pairs, grouped by two, in a
    # column 41 characters wide; the printable characters follow.
    data = bytearray()
    for line in dump.splitlines():
        if line:
            data += bytes.fromhex(line[10:51].replace(" ", ""))
    return data.decode("utf-8")


cues = []
for packet in json.loads(probe.stdout)["packets"]:
    start = packet["pts"]
    cues.append({"start": start, "end": start + packet.get("duration", 0),
                 "text": payload(packet.get("data", ""))})
sys.stdout.write(json.dumps(cues, ensure_ascii=False))
