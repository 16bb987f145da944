"""read_srt.py FILE: the SubRip file as Python's srt module reads it (strictly: unparsed
text is an error), as a JSON array of {"index", "start", "end", "text"} with times in ms.
Bytes that are not UTF-8 fail."""
import json
import sys

import srt

with open(sys.argv[1], "rb") as f:
    text = f.read().decode("utf-8")
cues = [
    {
        "index": cue.index,
        "start": cue.start // srt.timedelta(milliseconds=1),
        "end": cue.end // srt.timedelta(milliseconds=1),
        "text": cue.content,
    }
    for cue in srt.parse(text)
]
sys.stdout.write(json.dumps(cues, ensure_ascii=False))
